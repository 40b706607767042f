// `mailhost send`: spools messages and waits for their outcome.
#pragma once

#include <chrono>
#include <iosfwd>
#include <vector>

#include "BatchInput.h"
#include "HostLog.h"
#include "MailTransportAgentInterface.h"

namespace mailagent::host {

// Spools every message of `batch` (from several threads, as a busy host
// would), then waits until each is delivered or has expired, or `wait` runs
// out. Tells of every failed attempt with the server's response, shows a
// progress bar when `progress` is set, and ends with a summary. Exit status
// 0 when every message was delivered and no line was bad, else 1.
int SendAndWait(IMailTransportAgent& agent, HostLog& log, const Batch& batch, std::chrono::seconds wait,
                bool progress, std::ostream& out, std::ostream& err);

}  // namespace mailagent::host
