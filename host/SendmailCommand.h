// `mailhost sendmail`, also reached as `sendmail` through a symlink: takes a
// whole message on standard input, puts it in the durable queue, starts the
// background queue runner and returns. Exit statuses as sysexits.h, which
// mail programs read: 0 queued, 64 usage, 65 the message cannot be
// accepted, 75 try again later (the queue or the settings are locked, or the
// disk cannot take it now), 78 the configuration is missing or broken until
// the user acts (mail switched off, no sender, a store unreadable, damaged,
// another program's or not private).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "NoticeRequest.h"
#include "SendmailNotices.h"

namespace mailagent::host {

struct SendmailOptions {
    bool recipientsFromHeader = false;  // -t
    bool dotEndsMessage = true;         // cleared by -i and -oi
    std::string sender;                 // -f or -r: the envelope sender; kNullSender for <> or ''
    std::string fullName;               // -F: the name of an added From field
    std::vector<std::string> recipients;
    NoticeRequest notices = SendmailNoticeRequest();  // -N, -R, -V
};

// Reads the options sendmail programs share; options that only tune a
// sendmail's own delivery (-oem, -odb, -B 8BITMIME, -v, ...) are taken and
// ignored. Empty with `error` for an unknown option, a mode other than -bm,
// a missing option value, a control byte in -f or -F, a DSN option
// (SendmailNotices.h) it cannot take, or no recipient without -t.
std::optional<SendmailOptions> ParseSendmailArguments(const std::vector<std::string>& args, std::string& error);

struct HostPaths {
    std::string plugin;  // --plugin, or empty
    std::string log;     // --log, or empty: the runner's log beside the queue
};

// The whole command; `args` follow "sendmail".
int RunSendmail(const std::vector<std::string>& args, const HostPaths& paths, std::istream& in,
                std::ostream& err);

}  // namespace mailagent::host
