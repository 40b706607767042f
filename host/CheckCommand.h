// `mailhost check`: what the configured server offers and whether the
// login works, as the agent found it without sending mail.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "MailSettings.h"
#include "ServerCheck.h"

namespace mailagent::host {

// The report on `out`, the reason and what to do on `err`; the exit status:
// 0 when the server was reached and, with credentials, took them.
// What became of the password (a TestMailPasswordNote answer), and
// what to do when it was held back.
void ExplainLogin(std::int32_t note, const std::string& server, std::ostream& err);

int ReportCheck(const ServerCheckResult& result, bool passed, const MailSettings& settings,
                std::ostream& out, std::ostream& err);

}  // namespace mailagent::host
