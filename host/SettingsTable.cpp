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
        {kServerPortSetting, SettingKind::Int, std::to_string(kDefaultServerPort), 0, kMaxServerPort},
        {kExpirationSetting, SettingKind::Int, std::to_string(kDefaultExpirationHours), 0, kMaxExpirationHours},
        {kSenderSetting, SettingKind::String, kDefaultSender},
        {kUseMailerSetting, SettingKind::Bool, kDefaultUseMailer ? "true" : "false"},
        {kAuthTypeSetting, SettingKind::Int, std::to_string(kDefaultAuthType), 0, kMaxAuthType},
        {kUserNameSetting, SettingKind::String, ""},
        {kPasswordSetting, SettingKind::Password, ""},
        {kConnectionsSetting, SettingKind::Int, std::to_string(kDefaultConnections),
         kMinConnections, kMaxConnections},
        {kPasswordCommandSetting, SettingKind::String, "(none: the stored password)"},
        {kOAuthProviderSetting, SettingKind::String, kDefaultOAuthProvider},
        {kOAuthClientIdSetting, SettingKind::String, ""},
        {kOAuthClientSecretSetting, SettingKind::Password, ""},
        {kOAuthDeviceEndpointSetting, SettingKind::String, "(the provider's)"},
        {kOAuthAuthorizationEndpointSetting, SettingKind::String, "(the provider's)"},
        {kOAuthTokenEndpointSetting, SettingKind::String, "(the provider's)"},
        {kOAuthScopeSetting, SettingKind::String, "(the provider's)"},
        {kDkimDomainSetting, SettingKind::String, "the domain of Send Mail From"},
        {kDkimSelectorSetting, SettingKind::String, kDefaultDkimSelector},
        {kDkimKeySetting, SettingKind::Password, ""},
        {kDkimKeyFileSetting, SettingKind::String, ""},
        {kDkimSecondSelectorSetting, SettingKind::String, kDefaultDkimSecondSelector},
        {kDkimSecondKeySetting, SettingKind::Password, ""},
        {kDkimSignSetting, SettingKind::Bool, "true by MX, false through a server"},
        {kMaxMessageSizeSetting, SettingKind::Int, std::to_string(kDefaultMaxMessageSize), 0, kMaxMessageSizeLimit},
        {kFailureNoticesSetting, SettingKind::Bool, kDefaultFailureNotices ? "true" : "false"},
        {kDelayWarningSetting, SettingKind::Int, std::to_string(kDefaultDelayWarningHours), 0, kMaxDelayWarningHours},
    };
    return settings;
}

std::string Lower(std::string_view text)
{
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can give for non-ASCII bytes.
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
    // from_chars accepts a minus but no plus, so one plus is dropped: "+5" gives 5. "+-5" keeps
    // its plus and is refused, where dropping it would give -5.
    if (text.starts_with('+') && !text.substr(1).starts_with('-'))
        text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit. For "12a" it yields 12 with `end`
    // at the "a", so `end` must be compared with the end of the text.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool NamesAnAddress(std::string_view sender)
{
    std::string_view address = sender;
    // The last "<" counts, so a display name may itself contain one. For "Name <local@domain>" the
    // brackets are at 5 and 18, and the 12 characters between them are the address.
    const auto open = sender.rfind('<');
    if (open != std::string_view::npos) {
        const auto close = sender.find('>', open);
        if (close == std::string_view::npos || sender.find_first_not_of(" \t", close + 1) != std::string_view::npos)
            return false;
        address = sender.substr(open + 1, close - open - 1);
    } else {
        const auto first = sender.find_first_not_of(" \t");
        const auto last = sender.find_last_not_of(" \t");
        // Blank text gives an empty address, which then fails for want of an "@".
        address = first == std::string_view::npos ? std::string_view() : sender.substr(first, last - first + 1);
    }
    const auto at = address.rfind('@');
    // Something must stand on both sides of the last "@": "a@" has it at 1 with size 2, and 1 + 1
    // < 2 is false.
    return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
           address.find_first_of(" \t<>") == std::string_view::npos;
}

std::optional<std::int32_t> ParseAuthType(std::string_view text)
{
    const std::string lower = Lower(text);
    for (std::int32_t type = 0; type <= kMaxAuthType; ++type) {
        if (lower == kAuthTypeNames[type])
            return type;
    }
    return ParseInteger(text);
}

std::string ShownAuthType(std::int32_t type)
{
    if (type >= 0 && type <= kMaxAuthType)
        return std::to_string(type) + " (" + kAuthTypeNames[type] + ")";
    return std::to_string(type);
}

// Nullopt is distinct from false, so callers must test for a value first. Blanks are not trimmed:
// " true" is refused.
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
