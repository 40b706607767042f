/*
 * Keeps the tokens and their expiry as one JSON object in a single sealed value. ReadTokens and
 * WriteTokens have to agree on its keys, or stored sign-ins no longer read back.
 */
#include "TokenStore.h"

#include <nlohmann/json.hpp>

namespace mailagent::oauth {

std::optional<StoredTokens> ReadTokens(ARegistry& store)
{
    const std::string sealed = store.ReadPassword(kTokenValueName, "");
    if (sealed.empty())
        return std::nullopt;
    const nlohmann::json object = nlohmann::json::parse(sealed, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return std::nullopt;
    StoredTokens tokens;
    tokens.accessToken = object.value("access", std::string());
    tokens.expiresAt = static_cast<std::time_t>(object.value("expires", std::int64_t{0}));
    tokens.refreshToken = object.value("refresh", std::string());
    // Either token is enough: a refresh token can fetch a new access token, and an access token
    // alone serves until it ends.
    if (tokens.accessToken.empty() && tokens.refreshToken.empty())
        return std::nullopt;
    return tokens;
}

bool WriteTokens(ARegistry& store, const StoredTokens& tokens)
{
    // The expiry is stored as 64 bits, whatever the size of time_t.
    const nlohmann::json object{{"access", tokens.accessToken},
                                {"expires", static_cast<std::int64_t>(tokens.expiresAt)},
                                {"refresh", tokens.refreshToken}};
    return store.WritePassword(kTokenValueName, object.dump().c_str());
}

bool ForgetTokens(Registry& store)
{
    return store.Remove(kTokenValueName);
}

}  // namespace mailagent::oauth
