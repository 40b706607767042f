// The agent's settings: the location they live under, their names,
// the defaults every reader uses when a value is missing, and the one way to
// read them. Hosts see them too, so that a host's own settings editor names
// and shows them alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <climits>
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
inline constexpr const char* kMaxMessageSizeSetting = "Maximum Message Size";
// Whether the sender of a message a host spooled is mailed a notice when it
// fails for good or expires; `mailhost sendmail`'s messages always are.
inline constexpr const char* kFailureNoticesSetting = "Failure Notices";
// Hours after which a waiting message's sender is warned once; 0 never.
inline constexpr const char* kDelayWarningSetting = "Delay Warning";

inline constexpr const char* kDefaultServerName = "localhost";
inline constexpr std::int32_t kDefaultServerPort = 25;
inline constexpr std::int32_t kDefaultExpirationHours = 24;
inline constexpr const char* kDefaultSender = "Mail Transport Agent <mailagent@localhost>";
inline constexpr bool kDefaultUseMailer = false;
inline constexpr std::int32_t kDefaultAuthType = 0;
// What the configuration page accepts; hosts refuse the same.
inline constexpr std::int32_t kMaxServerPort = 65535;
inline constexpr std::int32_t kMaxExpirationHours = 72;
// 0 none, 1 LOGIN, 2 PLAIN, 3 XOAUTH2, 4 OAUTHBEARER.
inline constexpr std::int32_t kMaxAuthType = 4;

// How the agent logs in to the relay. The setting keeps its number on the
// store (these values) and in the agent's interface; inside, only this.
enum class AuthMethod : std::int32_t {
    None = 0,
    Login = 1,
    Plain = 2,
    XOAuth2 = 3,      // an OAuth 2.0 access token (Google, Microsoft)
    OAuthBearer = 4,  // the same by RFC 7628
};

// The method a stored number asks for. A number no page offers still asks
// for a login, with LOGIN, so that credentials a user entered are used.
constexpr AuthMethod AuthMethodOf(std::int32_t stored)
{
    switch (stored) {
    case static_cast<std::int32_t>(AuthMethod::None):
        return AuthMethod::None;
    case static_cast<std::int32_t>(AuthMethod::Plain):
        return AuthMethod::Plain;
    case static_cast<std::int32_t>(AuthMethod::XOAuth2):
        return AuthMethod::XOAuth2;
    case static_cast<std::int32_t>(AuthMethod::OAuthBearer):
        return AuthMethod::OAuthBearer;
    default:
        return AuthMethod::Login;
    }
}

// The methods that log in with an OAuth 2.0 access token.
constexpr bool UsesAccessToken(AuthMethod method)
{
    return method == AuthMethod::XOAuth2 || method == AuthMethod::OAuthBearer;
}
constexpr bool UsesAccessToken(std::int32_t stored)
{
    return UsesAccessToken(AuthMethodOf(stored));
}

// The names `mailhost settings` and the dialog show beside the numbers.
inline constexpr const char* kAuthTypeNames[] = {"none", "login", "plain", "xoauth2", "oauthbearer"};
// Sessions the agent keeps open at once; a value outside the range is read as
// its nearest end, so a store written by another program cannot stop delivery
// or open hundreds of connections.
inline constexpr std::int32_t kDefaultConnections = 4;
inline constexpr std::int32_t kMinConnections = 1;
inline constexpr std::int32_t kMaxConnections = 16;
// Octets of the largest message taken; 0 takes any size. A negative stored
// value is read as the default, so a damaged store cannot lift the limit.
inline constexpr std::int32_t kDefaultMaxMessageSize = 25 * 1024 * 1024;
inline constexpr std::int32_t kMaxMessageSizeLimit = INT32_MAX;
inline constexpr bool kDefaultFailureNotices = false;
inline constexpr std::int32_t kDefaultDelayWarningHours = 4;
// A warning later than the longest expiry could never go.
inline constexpr std::int32_t kMaxDelayWarningHours = kMaxExpirationHours;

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
    std::int32_t maxMessageSize = kDefaultMaxMessageSize;
    bool failureNotices = kDefaultFailureNotices;
    std::int32_t delayWarningHours = kDefaultDelayWarningHours;

    bool operator==(const MailSettings&) const = default;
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
    settings.maxMessageSize = store.ReadInt(kMaxMessageSizeSetting, kDefaultMaxMessageSize);
    if (settings.maxMessageSize < 0)
        settings.maxMessageSize = kDefaultMaxMessageSize;
    settings.failureNotices = store.ReadBool(kFailureNoticesSetting, kDefaultFailureNotices);
    // Out of range, as another program may store it: the nearest end.
    settings.delayWarningHours = std::clamp(store.ReadInt(kDelayWarningSetting, kDefaultDelayWarningHours), 0,
                                            kMaxDelayWarningHours);
    return settings;
}

}  // namespace mailagent
