#include "SettingsTable.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace mailagent::host {
namespace {

// The defaults are the agent's; they are shown here for the user only.
const std::vector<SettingSpec>& Settings()
{
    static const std::vector<SettingSpec> settings{
        {kServerNameSetting, SettingKind::String, kDefaultServerName},
        {kServerPortSetting, SettingKind::Int, std::to_string(kDefaultServerPort)},
        {kExpirationSetting, SettingKind::Int, std::to_string(kDefaultExpirationHours)},
        {kSenderSetting, SettingKind::String, kDefaultSender},
        {kUseMailerSetting, SettingKind::Bool, kDefaultUseMailer ? "true" : "false"},
        {kAuthTypeSetting, SettingKind::Int, std::to_string(kDefaultAuthType)},
        {kUserNameSetting, SettingKind::String, ""},
        {kPasswordSetting, SettingKind::Password, ""},
        {kConnectionsSetting, SettingKind::Int, std::to_string(kDefaultConnections),
         kMinConnections, kMaxConnections},
    };
    return settings;
}

std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

std::span<const SettingSpec> AllSettings()
{
    return Settings();
}

const SettingSpec* FindSetting(std::string_view name)
{
    for (const auto& spec : Settings()) {
        if (name == spec.name)
            return &spec;
    }
    return nullptr;
}

const char* KindName(SettingKind kind)
{
    switch (kind) {
    case SettingKind::String:
        return "text";
    case SettingKind::Password:
        return "password";
    case SettingKind::Int:
        return "integer";
    case SettingKind::Bool:
        return "boolean";
    }
    return "unknown";
}

std::optional<std::int32_t> ParseInteger(std::string_view text)
{
    if (text.starts_with('+') && !text.substr(1).starts_with('-'))
        text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<bool> ParseBoolean(std::string_view text)
{
    const std::string lower = Lower(text);
    for (const char* yes : {"true", "yes", "on", "1"}) {
        if (lower == yes)
            return true;
    }
    for (const char* no : {"false", "no", "off", "0"}) {
        if (lower == no)
            return false;
    }
    return std::nullopt;
}

}  // namespace mailagent::host
