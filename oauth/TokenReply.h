// The JSON replies of a token endpoint (RFC 6749 5.1, 5.2) and of a device
// authorization endpoint (RFC 8628 3.2), read into typed values. Every
// text taken from them for people is printable and short.
#pragma once

#include <cstdint>
#include <string>

#include "HttpsPost.h"

namespace mailagent::oauth {

// The errors a client decides on; the rest are Other.
enum class TokenError {
    None,
    AuthorizationPending,  // device flow: the user has not finished yet
    SlowDown,              // device flow: poll 5 s less often
    ExpiredToken,          // device flow: the user code expired
    AccessDenied,          // the user declined
    InvalidGrant,          // the code or the refresh token is dead
    Other,                 // another error the server named
    Unreadable,            // no reply, or one that is not what RFC 6749 says
};

struct TokenGrant {
    std::string accessToken;
    std::int64_t expiresIn = 0;  // seconds; 0 when the server gave none
    std::string refreshToken;    // empty when the server gave none
};

struct TokenAnswer {
    TokenError error = TokenError::Unreadable;
    // For people: the error code and its description, or why the reply
    // could not be read. Never holds a token.
    std::string text;
    TokenGrant grant;
};

TokenAnswer ReadTokenAnswer(const HttpReply& reply);

struct DeviceCode {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;  // may be empty
    std::int64_t expiresIn = 0;
    std::int64_t interval = 0;  // 0: the server named none
};

// True with `code` filled when the reply carries a usable device code;
// else false with `problem` for people.
bool ReadDeviceCode(const HttpReply& reply, DeviceCode& code, std::string& problem);

// `text` cut to `limit` bytes and made printable, for a message to people.
std::string ShownText(const std::string& text, std::size_t limit = 200);

}  // namespace mailagent::oauth
