// The agent's eight settings under the location "SMTP Mail Server": their
// names, their defaults and the order in which they are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class ARegistry;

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

// The values as read; the port is still the stored 32-bit number.
struct AgentSettings {
    std::string serverName;
    std::int32_t serverPort = kDefaultServerPort;
    std::int32_t expirationHours = kDefaultExpirationHours;
    std::string sender;
    bool useMailer = kDefaultUseMailer;
    std::int32_t authType = kDefaultAuthType;
    std::string userName;
    std::string password;
};

// Reads the eight values from `store` in their fixed order, each with its
// default when missing.
AgentSettings ReadAgentSettings(ARegistry& store);

// Opens the settings location, reads it and releases it again; nothing when
// the store cannot be opened.
std::optional<AgentSettings> LoadAgentSettings();

// The port the mailer uses: the low 16 bits of the stored number.
inline std::uint16_t PortOf(std::int32_t stored)
{
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(stored) & 0xFFFFu);
}

}  // namespace mailagent
