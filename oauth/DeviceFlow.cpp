/*
 * Signs the user in by polling: it gets a code from the device endpoint, tells the user where to
 * enter it, then posts the device code to the token endpoint until an answer settles the matter,
 * time runs out or a stop is requested. The helpers that build the client's form fields and turn a
 * grant into stored tokens also serve the browser sign-in. Waiting is measured on the steady
 * clock, while token expiry is kept as wall-clock time.
 */
#include "DeviceFlow.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace mailagent::oauth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// Sleeps `interval`; false when `cancel` asked to stop meanwhile.
bool Pause(std::chrono::seconds interval, std::stop_token cancel)
{
    // Nobody notifies this local condition, so the wait ends by timeout or by the stop request,
    // which wakes it at once. The predicate stays false, so wait_for returns false either way and
    // the token must tell the two apart.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, cancel, interval, [] { return false; }) &&
           !cancel.stop_requested();
}

void TellWhatToDo(const DeviceCode& code, const Tell& tell)
{
    tell("To sign in, open " + ShownText(code.verificationUri) + " in a browser and enter the code " +
         ShownText(code.userCode));
    if (!code.verificationUriComplete.empty())
        tell("(or open " + ShownText(code.verificationUriComplete) + ", which carries the code)");
    // Rounds up: 90 s gives (90 + 59) / 60 = 2 minutes.
    const std::int64_t minutes = (code.expiresIn + 59) / 60;
    tell("Waiting for the sign-in; the code is valid for " + std::to_string(minutes) +
         (minutes == 1 ? " minute." : " minutes."));
}

}  // namespace

FormFields ClientFields(const OAuthConfig& config)
{
    FormFields fields{{"client_id", config.clientId}};
    if (!config.clientSecret.empty())
        fields.emplace_back("client_secret", config.clientSecret);
    return fields;
}

StoredTokens TokensOf(const TokenGrant& grant, std::time_t now, const std::string& previousRefresh)
{
    StoredTokens tokens;
    tokens.accessToken = grant.accessToken;
    // 0 marks a lifetime the server did not give, so it must not be read as a moment in 1970.
    tokens.expiresAt = grant.expiresIn > 0 ? now + static_cast<std::time_t>(grant.expiresIn) : 0;
    // A server may leave out the refresh token when the old one stays valid; keeping the previous
    // one avoids losing the sign-in.
    tokens.refreshToken = grant.refreshToken.empty() ? previousRefresh : grant.refreshToken;
    return tokens;
}

SignInResult SignInWithDeviceCode(const OAuthConfig& config, const Tell& tell,
                                  std::stop_token cancel)
{
    SignInResult result;
    if (config.deviceEndpoint.empty()) {
        result.problem = "the provider has no device sign-in for this scope; use --browser";
        return result;
    }
    FormFields ask = ClientFields(config);
    ask.emplace_back("scope", config.scope);
    DeviceCode code;
    if (!ReadDeviceCode(PostForm(config.deviceEndpoint, ask), code, result.problem)) {
        result.problem = "the device endpoint refused: " + result.problem;
        return result;
    }
    TellWhatToDo(code, tell);
    const auto deadline =
        Clock::now() + std::min<std::chrono::seconds>(std::chrono::seconds(code.expiresIn),
                                                      kLongestDeviceWait);
    std::chrono::seconds interval =
        code.interval > 0 ? std::chrono::seconds(code.interval) : kDefaultPollInterval;
    FormFields poll = ClientFields(config);
    poll.emplace_back("grant_type", kDeviceGrantType);
    poll.emplace_back("device_code", code.deviceCode);
    while (true) {
        // Gives up before sleeping when the next poll would fall at or after the deadline.
        if (Clock::now() + interval >= deadline) {
            result.problem = "the code expired before the sign-in was finished; run it again";
            return result;
        }
        if (!Pause(interval, cancel)) {
            result.problem = "the sign-in was cancelled";
            return result;
        }
        const TokenAnswer answer = ReadTokenAnswer(PostForm(config.tokenEndpoint, poll));
        switch (answer.error) {
        case TokenError::None:
            result.signedIn = true;
            result.tokens = TokensOf(answer.grant, std::time(nullptr));
            return result;
        case TokenError::AuthorizationPending:
            break;
        case TokenError::SlowDown:
            // The longer interval lasts for the rest of the loop: 5 s becomes 10 s, then 15 s
            // after a second slow_down.
            interval += kSlowDownStep;
            break;
        case TokenError::ExpiredToken:
            result.problem = "the code expired before the sign-in was finished; run it again";
            return result;
        case TokenError::AccessDenied:
            result.problem = "the sign-in was declined";
            return result;
        default:
            result.problem = "the token endpoint refused: " + answer.text;
            return result;
        }
    }
}

}  // namespace mailagent::oauth
