// The SASL mechanisms that log in with an OAuth 2.0 access token: XOAUTH2
// (Google's and Microsoft's) and OAUTHBEARER (RFC 7628). Pure functions from
// typed inputs to the bytes of the dialogue; SmtpAuth.cpp sends them.
//
// Both send everything in the initial response. A server that refuses the
// token answers 334 with a Base64 JSON error; the client must answer that
// challenge (XOAUTH2: an empty line; OAUTHBEARER: the single byte 0x01,
// RFC 7628 3.2.3), after which the server sends its final 5yz.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mailagent {

// The "Authentication Type" values of the two mechanisms.
inline constexpr std::int32_t kAuthTypeXOAuth2 = 3;
inline constexpr std::int32_t kAuthTypeOAuthBearer = 4;

enum class TokenMechanism : std::uint8_t { XOAuth2, OAuthBearer };

std::optional<TokenMechanism> TokenMechanismOf(std::int32_t authType);
std::string_view MechanismName(TokenMechanism mechanism);

struct TokenLogin {
    std::string user;
    std::string accessToken;
    // OAUTHBEARER names the server it talks to.
    std::string host;
    std::uint16_t port = 0;
};

// The initial response before Base64:
//   XOAUTH2      "user=" USER ^A "auth=Bearer " TOKEN ^A ^A
//   OAUTHBEARER  "n,a=" USER "," ^A "host=" HOST ^A "port=" PORT ^A
//                "auth=Bearer " TOKEN ^A ^A
// A ',' or '=' in the OAUTHBEARER user name is escaped as "=2C" / "=3D"
// (RFC 5801 saslname).
std::string InitialResponse(TokenMechanism mechanism, const TokenLogin& login);

// The whole command line: "auth MECHANISM " + Base64(initial response) + CRLF.
std::string TokenAuthCommand(TokenMechanism mechanism, const TokenLogin& login);

// The line that answers a 334 error challenge, CRLF included.
std::string ErrorChallengeAnswer(TokenMechanism mechanism);

}  // namespace mailagent
