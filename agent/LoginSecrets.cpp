/*
 * Finds the secret for one login and words the log lines about it. A configured command comes
 * before everything else, then the token keeper for methods that use an access token, then the
 * password passed in. The command's last line is cached under the mutex, while tokens are asked of
 * the process-wide keeper each time. Renewed serves the second try after a refused token.
 */
#include "LoginSecrets.h"

#include <ctime>

#include "AgentSettings.h"
#include "MailSettings.h"
#include "PasswordCommand.h"
#include "Registry.h"
#include "TokenKeeper.h"

namespace mailagent {
namespace {

// Folds the keeper's faults into two: those that need a new sign-in and those that may pass with
// time. The token and its expiry are copied only on success, the problem text only on a fault.
LoginSecret FromKeeper(const oauth::AccessToken& token)
{
    LoginSecret secret;
    switch (token.fault) {
    case oauth::TokenFault::None:
        secret.value = token.token;
        secret.refreshed = token.refreshed;
        secret.expiresAt = token.expiresAt;
        return secret;
    case oauth::TokenFault::NotSignedIn:
    case oauth::TokenFault::SignInAgain:
    case oauth::TokenFault::Unconfigured:
        secret.fault = SecretFault::SignInAgain;
        break;
    case oauth::TokenFault::Unreachable:
    case oauth::TokenFault::NoStore:
        secret.fault = SecretFault::NotNow;
        break;
    }
    secret.problem = token.problem;
    return secret;
}

}  // namespace

std::string NoLoginSecretText(const std::string& problem)
{
    return "Mail Transport Agent cannot log in: " + problem + "; messages wait.";
}

std::string PasswordCommandErrorsText(const std::string& errors)
{
    constexpr std::size_t kShownErrors = 500;
    // Cut before the line ends are trimmed, so a newline that the cut leaves last goes too.
    std::string shown = errors.substr(0, kShownErrors);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
        shown.pop_back();
    return "Password command said: " + PrintableLogText(shown);
}

std::string TokenRenewedText(std::uint32_t id)
{
    return "Mail Transport Agent: the server refused the access token for message " + std::to_string(id) +
           "; trying once more with a new one.";
}

std::string TokenRefreshedText(std::time_t expiresAt)
{
    std::tm parts{};
    // Stays "?" when the time cannot be converted to local time.
    char when[16] = "?";
    if (localtime_r(&expiresAt, &parts) != nullptr)
        std::strftime(when, sizeof when, "%H:%M:%S", &parts);
    return std::string("Mail Transport Agent refreshed the access token; the new one ends at ") + when + ".";
}

LoginSecret LoginSecrets::For(AuthMethod method, const std::string& password,
                              const std::string& command, std::time_t now)
{
    if (!command.empty()) {
        // Held while the command runs, so a second session waits and then reuses the first one's
        // result.
        std::lock_guard lock(mutex_);
        // A line fetched at 1000 serves until 1059 and is fetched again at 1060; another command
        // never gets it.
        if (commandOf_ == command && now - commandAt_ < kCommandReuseSeconds && !commandSecret_.empty())
            return {SecretFault::None, commandSecret_, {}, {}, false, 0};
        CommandSecret run = RunPasswordCommand(command);
        LoginSecret secret;
        secret.commandErrors = std::move(run.errors);
        // A failure is not cached, so the next call runs the command again.
        if (!run.ok) {
            secret.fault = SecretFault::CommandFailed;
            secret.problem = std::move(run.problem);
            return secret;
        }
        commandSecret_ = run.secret;
        commandOf_ = command;
        commandAt_ = now;
        secret.value = std::move(run.secret);
        return secret;
    }
    if (UsesAccessToken(method))
        return FromKeeper(oauth::TokenKeeper::Process().Current(now));
    return {SecretFault::None, password, {}, {}, false, 0};
}

LoginSecret LoginSecrets::ForStored(AuthMethod method, const std::string& password, std::time_t now)
{
    const std::optional<AgentSettings> stored = LoadAgentSettings();
    // When the settings cannot be read, the command counts as empty and the token or the given
    // password is used.
    return For(method, password, stored ? stored->passwordCommand : std::string(), now);
}

LoginSecret LoginSecrets::Renewed(const std::string& refused, std::time_t now)
{
    const LoginSecret secret = FromKeeper(oauth::TokenKeeper::Process().Current(now, refused));
    // Getting the refused token back would only repeat the refusal, so it becomes a sign-in fault.
    if (secret.fault == SecretFault::None && secret.value == refused)
        return {SecretFault::SignInAgain, {}, "the provider gave no new token", {}, false, 0};
    return secret;
}

void LoginSecrets::Forget()
{
    std::lock_guard lock(mutex_);
    // An empty secret alone already rules out reuse in For.
    commandSecret_.clear();
    commandOf_.clear();
    commandAt_ = 0;
}

}  // namespace mailagent
