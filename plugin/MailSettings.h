// The agent's settings: the location they live under, their names,
// the defaults every reader uses when a value is missing, and the one way to
// read them. Hosts see them too, so that a host's own settings editor names
// and shows them alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "Registry.h"

namespace mailagent {

inline constexpr const char* kSettingsLocation = "SMTP Mail Server";

inline constexpr const char* kServerNameSetting = "Server Name";
inline constexpr const char* kServerPortSetting = "Server Port";
inline constexpr const char* kExpirationSetting = "Message Expiration";
inline constexpr const char* kSenderSetting = "Send Mail From";
inline constexpr const char* kUseMailerSetting = "Use Send Mailer";
inline constexpr const char* kAuthTypeSetting = "Authentication Type";
inline constexpr const char* kUserNameSetting = "User Name";
inline constexpr const char* kPasswordSetting = "Password";
inline constexpr const char* kConnectionsSetting = "Connections";
// Runs in place of the stored password: its first output line is the
// password, or the access token for the OAuth 2.0 types.
inline constexpr const char* kPasswordCommandSetting = "Password Command";

// The OAuth 2.0 sign-in. A provider preset fills the endpoints and the
// scope; a value the user set wins over the preset's.
inline constexpr const char* kOAuthProviderSetting = "OAuth Provider";
inline constexpr const char* kOAuthClientIdSetting = "OAuth Client ID";
inline constexpr const char* kOAuthClientSecretSetting = "OAuth Client Secret";
inline constexpr const char* kOAuthDeviceEndpointSetting = "OAuth Device Endpoint";
inline constexpr const char* kOAuthAuthorizationEndpointSetting = "OAuth Authorization Endpoint";
inline constexpr const char* kOAuthTokenEndpointSetting = "OAuth Token Endpoint";
inline constexpr const char* kOAuthScopeSetting = "OAuth Scope";
inline constexpr const char* kDefaultOAuthProvider = "microsoft";

inline constexpr const char* kDefaultServerName = "localhost";
inline constexpr std::int32_t kDefaultServerPort = 25;
inline constexpr std::int32_t kDefaultExpirationHours = 24;
inline constexpr const char* kDefaultSender = "Mail Transport Agent <mailagent@localhost>";
inline constexpr bool kDefaultUseMailer = false;
inline constexpr std::int32_t kDefaultAuthType = 0;
// What the configuration page accepts; hosts refuse the same.
inline constexpr std::int32_t kMaxServerPort = 65535;
inline constexpr std::int32_t kMaxExpirationHours = 72;
// The values of "Authentication Type".
inline constexpr std::int32_t kAuthNone = 0;
inline constexpr std::int32_t kAuthLogin = 1;
inline constexpr std::int32_t kAuthPlain = 2;
inline constexpr std::int32_t kAuthXOAuth2 = 3;
inline constexpr std::int32_t kAuthOAuthBearer = 4;
inline constexpr std::int32_t kMaxAuthType = kAuthOAuthBearer;
// The types that log in with an OAuth 2.0 access token.
inline constexpr bool UsesAccessToken(std::int32_t authType)
{
    return authType == kAuthXOAuth2 || authType == kAuthOAuthBearer;
}
// The names `mailhost settings` and the dialog show beside the numbers.
inline constexpr const char* kAuthTypeNames[] = {"none", "login", "plain", "xoauth2", "oauthbearer"};
// Sessions the agent keeps open at once; a value outside the range is read as
// its nearest end, so a store written by another program cannot stop delivery
// or open hundreds of connections.
inline constexpr std::int32_t kDefaultConnections = 4;
inline constexpr std::int32_t kMinConnections = 1;
inline constexpr std::int32_t kMaxConnections = 16;

// The values as stored; the port is still the stored 32-bit number.
struct MailSettings {
    std::string serverName;
    std::int32_t serverPort = kDefaultServerPort;
    std::int32_t expirationHours = kDefaultExpirationHours;
    std::string sender;
    bool useMailer = kDefaultUseMailer;
    std::int32_t authType = kDefaultAuthType;
    std::string userName;
    std::string password;
    std::int32_t connections = kDefaultConnections;
    std::string passwordCommand;
};

// Reads the values from `store` in their fixed order, each with its
// default when missing or stored as another kind.
inline MailSettings ReadMailSettings(ARegistry& store)
{
    MailSettings settings;
    settings.serverName = store.ReadString(kServerNameSetting, kDefaultServerName);
    settings.serverPort = store.ReadInt(kServerPortSetting, kDefaultServerPort);
    settings.expirationHours = store.ReadInt(kExpirationSetting, kDefaultExpirationHours);
    settings.sender = store.ReadString(kSenderSetting, kDefaultSender);
    settings.useMailer = store.ReadBool(kUseMailerSetting, kDefaultUseMailer);
    settings.authType = store.ReadInt(kAuthTypeSetting, kDefaultAuthType);
    settings.userName = store.ReadString(kUserNameSetting, "");
    settings.password = store.ReadPassword(kPasswordSetting, "");
    settings.connections = std::clamp(store.ReadInt(kConnectionsSetting, kDefaultConnections),
                                      kMinConnections, kMaxConnections);
    settings.passwordCommand = store.ReadString(kPasswordCommandSetting, "");
    return settings;
}

}  // namespace mailagent
