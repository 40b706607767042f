// The login after EHLO (RFC 4954). A mechanism is one row of a table: its
// name as EHLO's AUTH names it, the setting's number that selects it, and
// the lines it sends, each with the stage it belongs to (which decides how
// the trace masks it) and the reply code that lets the next line follow.
// Adding a mechanism is adding a row.
//
// Nothing noted in the outcome may hold the user name or the password: only
// fixed texts, the mechanism name and the server's replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Capabilities.h"
#include "DeliveryOutcome.h"
#include "SmtpStage.h"

namespace mailagent {

class SmtpChannel;

struct LoginCredentials {
    std::string_view user;
    std::string_view password;  // or the access token
    // The server as configured, which OAUTHBEARER names.
    std::string_view host;
    std::uint16_t port = 0;
};

// One line of a mechanism: the command, then the code its reply must carry.
struct AuthStep {
    Stage stage;
    // The line to send, with its CR LF.
    std::string (*line)(const LoginCredentials& credentials);
    int expectedCode;
    // It carries a credential, so sending it in the clear is noted.
    bool carriesCredential;
    // Where a refusal comes as a 334 challenge (the token mechanisms'
    // JSON error), the line that answers it, after which the final reply
    // is judged; null elsewhere.
    std::string (*challengeAnswer)();
};

struct AuthMechanism {
    std::int32_t authType;  // the "Authentication Type" setting that selects it
    std::string_view name;  // upper case, as in EHLO's AUTH
    std::span<const AuthStep> steps;
};

// The mechanism for the setting, or null when there is none.
const AuthMechanism* FindMechanism(std::int32_t authType);

// Logs in on the open connection with the mechanism `authType` selects, if
// the server offers it; false with the reason noted in `outcome`, after a
// QUIT (unanswered) where the connection still stands.
bool Authenticate(std::int32_t authType, const LoginCredentials& credentials,
                  const Capabilities& offers, SmtpChannel& channel, DeliveryOutcome& outcome);

}  // namespace mailagent
