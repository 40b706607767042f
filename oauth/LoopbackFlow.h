// The authorization-code grant with PKCE (RFC 7636, S256) and a loopback
// redirect (RFC 8252 7.3): the browser is sent to the provider, which sends
// it back to a listener on 127.0.0.1 with the code.
#pragma once

#include <chrono>
#include <string>

#include "SignInFlow.h"

namespace mailagent::oauth {

// How long the listener waits for the browser to come back.
inline constexpr std::chrono::seconds kRedirectWait{std::chrono::minutes(5)};
// How long one connection to the listener may take to send its request.
inline constexpr std::chrono::seconds kRequestWait{5};
// A redirect's request line and headers fit well within this.
inline constexpr std::size_t kMaxRequestBytes = 8192;

struct LoopbackOptions {
    std::chrono::seconds wait = kRedirectWait;
    // Open the address in the desktop's browser when there is a display.
    bool openBrowser = true;
};

// Listens on 127.0.0.1 on a port of the system's choosing, tells the user
// the authorization address, waits for the redirect that carries the same
// `state`, and exchanges the code for tokens. A request with another state
// is answered and ignored.
SignInResult SignInWithBrowser(const OAuthConfig& config, const Tell& tell,
                               const LoopbackOptions& options = {}, std::stop_token cancel = {});

// RFC 7636 4.2: BASE64URL(SHA256(verifier)) without padding.
std::string ChallengeOf(const std::string& verifier);
// `bytes` random bytes in base64url without padding.
std::string RandomUrlText(std::size_t bytes);

}  // namespace mailagent::oauth
