// `mailhost send` and `mailhost flush`: spool, then wait for the outcomes the
// agent's queue interface reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "BatchInput.h"
#include "MailTransportAgentInterface.h"
#include "MessageQueueInterface.h"
#include "ProgressLine.h"

namespace mailagent::host {

struct WaitOptions {
    std::chrono::seconds wait{300};
    // Kept on the terminal's last line while waiting, when not null.
    ProgressLine* progress = nullptr;
    // Nothing told of an attempt that is tried again: the summary, and what
    // ended a message, tell enough.
    bool quiet = false;
};

// Spools every message of `source` in its order as it is read, then, unless
// `noWait`, waits until each is delivered or finished undelivered, or the
// wait runs out, or every message still waiting is held by the login hold;
// reading the source counts against the same wait. The messages still
// waiting then stay queued. Tells of every failed attempt with the server's
// response and ends with a summary, which counts the recipients refused for
// good. Exit status 0 when every message was delivered to every recipient
// (or, with `noWait`, spooled) and the whole input was read without a bad
// line, else 1.
int SendAndWait(IMailTransportAgent& agent, IMessageQueue& queue, MessageSource& source,
                const WaitOptions& options, bool noWait, std::ostream& out, std::ostream& err);

// Tries every waiting message now and waits for them as `send` does, and
// for those that other processes spool meanwhile.
int FlushAndWait(IMessageQueue& queue, const WaitOptions& options, std::ostream& out,
                 std::ostream& err);

}  // namespace mailagent::host
