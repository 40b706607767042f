// The agent's settings as the host shows and edits them: name, kind,
// the default the agent uses when the value is missing, and for integers the
// range a value set here must lie in.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "DkimSettings.h"
#include "MailSettings.h"
#include "Registry.h"

namespace mailagent::host {

struct SettingSpec {
    const char* name;
    SettingKind kind;
    std::string shownDefault;
    std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    std::int32_t highest = std::numeric_limits<std::int32_t>::max();
};

std::span<const SettingSpec> AllSettings();

// The setting named `name` (exact, case and spaces included), or null.
const SettingSpec* FindSetting(std::string_view name);

// "text", "password", "integer", "boolean".
const char* KindName(SettingKind kind);

// A 32-bit signed decimal number, the whole text and nothing else.
std::optional<std::int32_t> ParseInteger(std::string_view text);

// Whether a "Send Mail From" value holds an address: "Name <local@domain>"
// or a bare local@domain, with no space or angle bracket inside it.
bool NamesAnAddress(std::string_view sender);

// "Authentication Type" as a number or as its name (none, login, plain,
// xoauth2, oauthbearer; any case).
std::optional<std::int32_t> ParseAuthType(std::string_view text);
// "3 (xoauth2)"; a number without a name as itself.
std::string ShownAuthType(std::int32_t type);

// true/false, yes/no, on/off, 1/0, in any case.
std::optional<bool> ParseBoolean(std::string_view text);

}  // namespace mailagent::host
