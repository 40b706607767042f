#include "SettingsTable.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mailagent::host {
namespace {

// The defaults are the agent's; they are shown here for the user only.
constexpr SettingSpec kSettings[] = {
    {"Server Name", SettingKind::String, "localhost"},
    {"Server Port", SettingKind::Int, "25"},
    {"Message Expiration", SettingKind::Int, "24"},
    {"Send Mail From", SettingKind::String, "Mail Transport Agent <mailagent@localhost>"},
    {"Use Send Mailer", SettingKind::Bool, "false"},
    {"Authentication Type", SettingKind::Int, "0"},
    {"User Name", SettingKind::String, ""},
    {"Password", SettingKind::Password, ""},
};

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
    return kSettings;
}

const SettingSpec* FindSetting(std::string_view name)
{
    for (const auto& spec : kSettings) {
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
