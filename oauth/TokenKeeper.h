// The access token a login uses, refreshed when it is close to its end.
//
// One keeper serves the whole process: however many sessions ask at once,
// one refresh runs at a time, and a session that waited for another's
// refresh takes its result instead of refreshing again. Processes sharing
// the store take turns too (RefreshLock).
#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "TokenStore.h"

namespace mailagent::oauth {

// Less than this left, and the token is refreshed before it is used: a
// server may refuse one close to its end ("Token will expire soon").
inline constexpr std::time_t kRefreshAhead = 5 * 60;

// After a refresh found the token endpoint out of reach, the next one waits
// this long, so that a queue does not spend a connect time-out per message.
inline constexpr std::time_t kUnreachableRetry = 60;

// The words that tell the user what to do about a dead sign-in.
inline constexpr const char* kSignInAgainHint = "sign in again: mailhost login";

enum class TokenFault {
    None,
    NotSignedIn,   // nothing stored: the user never signed in or signed out
    SignInAgain,   // the refresh token is dead (invalid_grant) or missing
    Unreachable,   // the token endpoint gave no usable answer: try later
    Unconfigured,  // the OAuth settings are incomplete
    NoStore,       // the settings store cannot be opened
};

struct AccessToken {
    TokenFault fault = TokenFault::None;
    std::string token;
    std::time_t expiresAt = 0;
    // The token came from a refresh made for this call.
    bool refreshed = false;
    // For people, with the hint where one applies; never holds a token.
    std::string problem;
};

class TokenKeeper {
public:
    static TokenKeeper& Process();

    // The token to log in with at `now`, refreshed when less than
    // kRefreshAhead is left. With `refused` set to a token the server just
    // refused, that token is not given again: a fresh one is fetched,
    // unless another session already has.
    AccessToken Current(std::time_t now, const std::string& refused = {});

    // Refreshes now, whatever is left: for `mailhost check`.
    AccessToken RefreshNow(std::time_t now);

    // Forgets what it holds in memory (after a sign-in or a sign-out).
    void Forget();

private:
    AccessToken Refresh(ARegistry& store, const StoredTokens& stored, std::time_t now);

    std::mutex mutex_;
    StoredTokens cached_;
    // The last refresh that found the endpoint out of reach, and why.
    std::time_t unreachableAt_ = 0;
    std::string unreachable_;
};

}  // namespace mailagent::oauth
