// `mailhost login [--browser]`, `mailhost logout`, and the sign-in part of
// `mailhost check`: the agent's sign-in service driven from the terminal.
#pragma once

#include <iosfwd>

#include "MailSettings.h"
#include "MailTransportAgentInterface.h"
#include "SignInInterface.h"

namespace mailagent::host {

// Prints the lines the flow gives (the address, the code) to `out`, then
// "Signed in." or the reason, and a note when `authType` (the stored one)
// does not log in with the token. 0 when signed in, 1 otherwise.
int RunSignIn(IMailTransportAgent& agent, bool browser, std::int32_t authType, std::ostream& out,
              std::ostream& err);
int RunSignOut(IMailTransportAgent& agent, std::ostream& out, std::ostream& err);

// The login method, and for the token types whether a token is stored,
// when it ends and whether a refresh works. False when the sign-in needs
// the user: nothing stored, or the refresh failed.
bool ReportSignIn(IMailTransportAgent& agent, const MailSettings& settings, std::ostream& out,
                  std::ostream& err);

// "xoauth2 (3)"; a number without a name as itself.
std::string AuthTypeText(std::int32_t authType);

}  // namespace mailagent::host
