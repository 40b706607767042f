// The tokens of a sign-in, kept in the settings store under one value,
// sealed as the password is: a refresh that rotates the refresh token
// replaces access token, expiry and refresh token in one write.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "Registry.h"

namespace mailagent::oauth {

// The value the tokens live under; not one of the settings a user edits.
inline constexpr const char* kTokenValueName = "OAuth Token";

struct StoredTokens {
    std::string accessToken;
    std::time_t expiresAt = 0;  // 0: unknown
    std::string refreshToken;
};

// Nullopt when none are stored or the value does not open.
std::optional<StoredTokens> ReadTokens(ARegistry& store);
bool WriteTokens(ARegistry& store, const StoredTokens& tokens);
// True also when there were none.
bool ForgetTokens(Registry& store);

}  // namespace mailagent::oauth
