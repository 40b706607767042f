// The OAuth 2.0 sign-in as a host drives it (`mailhost login`, `logout`,
// `check`, the dialog's "Sign in..." button). Asked for through the agent's
// QueryService with kSignInService. Slot order is fixed; operations are
// only ever added at the end. Results: 0 success, -1 failure.
#pragma once

#include <cstdint>
#include <string>

#include "HostInterfaces.h"

namespace mailagent {

inline constexpr std::int32_t kSignInService = 739;

// Receives the lines the user must read during a sign-in (the address, the
// code, how long it waits), from the thread that called SignIn.
class ISignInPrompt {
public:
    virtual void Line(const std::string& text) = 0;

protected:
    ~ISignInPrompt() = default;
};

struct SignInState {
    bool tokenStored = false;
    bool refreshTokenStored = false;
    // Seconds since the epoch when the stored access token ends; 0: unknown.
    std::int64_t expiresAt = 0;
    // Only filled when asked to try: a refresh was made and stored.
    bool refreshTried = false;
    bool refreshWorked = false;
    // Why not, for people, with what to do; never holds a token.
    std::string problem;
};

// How SignIn gets the first token.
inline constexpr std::int32_t kSignInAuto = 0;     // the device flow where the provider has one, else the browser
inline constexpr std::int32_t kSignInBrowser = 1;  // the authorization code with PKCE and a loopback redirect

class ISignIn : public HostObject {
public:
    // Slot 2: signs in with the stored OAuth settings and stores the tokens
    // sealed. Blocks until the user has signed in, declined, or the flow's
    // time ran out; `problem` says why on -1.
    virtual std::int32_t SignIn(std::int32_t how, ISignInPrompt& prompt, std::string& problem) = 0;
    // Slot 3: forgets the stored tokens.
    virtual std::int32_t SignOut() = 0;
    // Slot 4: what is stored; with `tryRefresh`, refreshes now to show that
    // it works (the new tokens are kept).
    virtual std::int32_t State(bool tryRefresh, SignInState& state) = 0;
    // Slot 5: ends a SignIn running on another thread soon, as declined by
    // the user; safe to call from any thread, and when none runs.
    virtual std::int32_t CancelSignIn() = 0;

protected:
    ~ISignIn() = default;
};

}  // namespace mailagent
