// Where a sign-in goes: the provider presets, kept as data, and the
// settings that choose one and may override any of its values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Registry.h"

namespace mailagent::oauth {

// One provider's public endpoints and the scope mail submission needs. An
// empty endpoint is one the provider does not offer for that scope.
struct ProviderPreset {
    std::string_view name;
    std::string_view deviceEndpoint;
    std::string_view authorizationEndpoint;
    std::string_view tokenEndpoint;
    std::string_view scope;
    // Added to the authorization address, for providers that give a
    // refresh token only when asked ("k=v&k=v").
    std::string_view authorizationExtra;
};

std::span<const ProviderPreset> ProviderPresets();
const ProviderPreset* FindPreset(std::string_view name);

// The sign-in as configured: the preset's values under the user's own.
struct OAuthConfig {
    std::string provider;
    std::string clientId;
    std::string clientSecret;  // empty: none is sent
    std::string deviceEndpoint;
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string scope;
    std::string authorizationExtra;
};

// Reads the OAuth settings from `store`. Nullopt with `problem` set, in
// words for the user, for an unknown provider, a missing client id or a
// missing token endpoint.
std::optional<OAuthConfig> ReadOAuthConfig(ARegistry& store, std::string& problem);

}  // namespace mailagent::oauth
