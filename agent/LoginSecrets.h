// What a login goes with, found right before the attempt: the stored
// password, the first line of the "Password Command", or an OAuth 2.0 access
// token (from the command, else from the sign-in's token store, refreshed
// when close to its end).
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "MailSettings.h"

namespace mailagent {

enum class SecretFault {
    None,
    SignInAgain,    // the sign-in is dead or missing: a refused login
    CommandFailed,  // the password command failed: a refused login
    NotNow,         // the token endpoint or the store is out of reach: try later
};

struct LoginSecret {
    SecretFault fault = SecretFault::None;
    std::string value;
    // For the log; never holds the secret.
    std::string problem;
    // What the password command wrote to standard error, for the log.
    std::string commandErrors;
    // The token was refreshed for this login; it ends at `expiresAt`.
    bool refreshed = false;
    std::time_t expiresAt = 0;
};

// Log texts of the login's secret; none holds the secret itself.
std::string NoLoginSecretText(const std::string& problem);
std::string PasswordCommandErrorsText(const std::string& errors);
std::string TokenRenewedText(std::uint32_t id);
std::string TokenRefreshedText(std::time_t expiresAt);

class LoginSecrets {
public:
    // A command's line is used again for this long, so that a batch does not
    // run it once per message.
    static constexpr std::time_t kCommandReuseSeconds = 60;

    LoginSecret For(AuthMethod method, const std::string& password, const std::string& command,
                    std::time_t now);
    // The same with the "Password Command" read from the store now, for a
    // test mail or a check made outside the delivery threads.
    LoginSecret ForStored(AuthMethod method, const std::string& password, std::time_t now);
    // After the server refused `refused`: a different token, fetched fresh,
    // or a fault when there is none.
    LoginSecret Renewed(const std::string& refused, std::time_t now);
    // Settings changed or a login was refused: run the command again.
    void Forget();

private:
    std::mutex mutex_;
    std::string commandSecret_;
    std::string commandOf_;
    std::time_t commandAt_ = 0;
};

}  // namespace mailagent
