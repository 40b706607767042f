// The agent's eight settings: the location they live under, their names and
// the defaults every reader uses when a value is missing. Hosts see them too,
// so that a host's own settings editor names and shows them alike.
#pragma once

#include <cstdint>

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

inline constexpr const char* kDefaultServerName = "localhost";
inline constexpr std::int32_t kDefaultServerPort = 25;
inline constexpr std::int32_t kDefaultExpirationHours = 24;
inline constexpr const char* kDefaultSender = "Mail Transport Agent <mailagent@localhost>";
inline constexpr bool kDefaultUseMailer = false;
inline constexpr std::int32_t kDefaultAuthType = 0;

}  // namespace mailagent
