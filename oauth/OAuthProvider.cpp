/*
 * Turns the stored settings into the configuration of a sign-in. ReadOAuthConfig picks a row of
 * the preset table by the provider setting, lays the user's own endpoint and scope values over
 * that row, and refuses a result that lacks a client id or a token endpoint. The table is constant
 * data with static lifetime, so the pointers and spans handed out stay valid while the process
 * runs.
 */
#include "OAuthProvider.h"

#include <array>

#include "MailSettings.h"

namespace mailagent::oauth {
namespace {

// From the providers' public documentation. Microsoft's "common" may be
// replaced by a tenant id, "organizations" or "consumers" through the
// endpoint settings. Google's device flow does not grant the mail scope.
constexpr std::array kPresets{
    ProviderPreset{"microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
                   "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                   "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                   "https://outlook.office.com/SMTP.Send offline_access", ""},
    ProviderPreset{"google", "", "https://accounts.google.com/o/oauth2/v2/auth",
                   "https://oauth2.googleapis.com/token", "https://mail.google.com/",
                   "access_type=offline&prompt=consent"},
    ProviderPreset{"custom", "", "", "", "", ""},
};

// The preset goes in as the default of the read, so it applies when the setting is missing or
// cannot be read. The copy into a std::string supplies the terminating null, which a string_view
// does not promise.
std::string ValueOrPreset(ARegistry& store, const char* name, std::string_view preset)
{
    return store.ReadString(name, std::string(preset).c_str());
}

}  // namespace

std::span<const ProviderPreset> ProviderPresets()
{
    return kPresets;
}

const ProviderPreset* FindPreset(std::string_view name)
{
    // The match is exact and case-sensitive: "Google" finds nothing.
    for (const ProviderPreset& preset : kPresets) {
        if (preset.name == name)
            return &preset;
    }
    return nullptr;
}

std::optional<OAuthConfig> ReadOAuthConfig(ARegistry& store, std::string& problem)
{
    OAuthConfig config;
    config.provider = store.ReadString(kOAuthProviderSetting, kDefaultOAuthProvider);
    const ProviderPreset* preset = FindPreset(config.provider);
    if (preset == nullptr) {
        problem = "\"" + std::string(kOAuthProviderSetting) + "\" is \"" + config.provider +
                  "\"; it takes microsoft, google or custom";
        return std::nullopt;
    }
    config.clientId = store.ReadString(kOAuthClientIdSetting, "");
    config.clientSecret = store.ReadPassword(kOAuthClientSecretSetting, "");
    config.deviceEndpoint = ValueOrPreset(store, kOAuthDeviceEndpointSetting, preset->deviceEndpoint);
    config.authorizationEndpoint =
        ValueOrPreset(store, kOAuthAuthorizationEndpointSetting, preset->authorizationEndpoint);
    config.tokenEndpoint = ValueOrPreset(store, kOAuthTokenEndpointSetting, preset->tokenEndpoint);
    config.scope = ValueOrPreset(store, kOAuthScopeSetting, preset->scope);
    // Taken from the preset alone, with no setting laid over it, so "custom" adds nothing to the
    // authorization address.
    config.authorizationExtra = preset->authorizationExtra;
    if (config.clientId.empty()) {
        problem = "no \"" + std::string(kOAuthClientIdSetting) +
                  "\" is set: register an application with the provider and set its id";
        return std::nullopt;
    }
    // A missing device or authorization endpoint passes, since either flow may be absent; both
    // flows and the later refresh need this one.
    if (config.tokenEndpoint.empty()) {
        problem = "no \"" + std::string(kOAuthTokenEndpointSetting) + "\" is set";
        return std::nullopt;
    }
    return config;
}

}  // namespace mailagent::oauth
