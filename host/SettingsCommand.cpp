#include "SettingsCommand.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>

#include "ExitStatus.h"
#include "SettingsStore.h"
#include "SettingsTable.h"

namespace mailagent::host {
namespace {

constexpr const char* kHiddenPassword = "********";
// Wide enough for the longest setting name, "OAuth Authorization Endpoint".
constexpr int kNameColumn = 30;
// The longest kind name, "password", has 8 characters, so 9 leaves one space before the value.
constexpr int kKindColumn = 9;

// Each name is quoted because some contain spaces. The separator is left out while the list is
// still empty, that is, before the first name.
std::string KnownNames()
{
    std::string names;
    for (const auto& spec : AllSettings())
        names += std::string(names.empty() ? "" : ", ") + "\"" + spec.name + "\"";
    return names;
}

// The pointer leads into the static settings table, so callers must not free it. Null means the
// complaint is already printed and the caller has only to return its status.
const SettingSpec* FindOrComplain(const std::string& name, std::ostream& err)
{
    const SettingSpec* spec = FindSetting(name);
    if (spec == nullptr)
        err << "mailhost: unknown setting \"" << name << "\"; the settings are " << KnownNames() << ".\n";
    return spec;
}

// Null means the reason is already on `err`; the callers then return kExitNotReady without a
// message of their own.
RegistryPtr OpenOrComplain(ARegistry::Modus modus, std::ostream& err)
{
    SettingsProblem problem;
    RegistryPtr registry = OpenSettings(modus, problem);
    if (!registry)
        err << UnreadableStoreMessage(problem) << "\n";
    return registry;
}

// Turns echo off for as long as it lives, and back on after.
class EchoOff {
public:
    EchoOff()
    {
        // This fails when standard input is not a terminal. The destructor then restores nothing,
        // as `saved_` holds no real state.
        active_ = tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (!active_)
            return;
        termios quiet = saved_;
        // Only the echo bit is cleared. Line editing stays on, so backspace still works and the
        // password arrives as a whole line.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // TCSAFLUSH drops input not yet read, so keys pressed before echo went off do not become
        // part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~EchoOff()
    {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    // A copy would restore the terminal a second time, possibly while the other object still needs
    // echo off.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// The typed password's bytes, spare capacity too, overwritten once stored.
void WipePassword(std::string& password)
{
    password.resize(password.capacity());
    ::explicit_bzero(password.data(), password.size());
    password.clear();
}

std::optional<std::string> ReadPasswordLine(const char* name, std::ostream& err)
{
    std::string line;
    bool got = false;
    if (isatty(STDIN_FILENO)) {
        err << name << ": " << std::flush;
        {
            const EchoOff quiet;
            got = static_cast<bool>(std::getline(std::cin, line));
        }
        err << "\n";
    } else {
        got = static_cast<bool>(std::getline(std::cin, line)) || !line.empty();
    }
    if (!got)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool IsAuthType(const SettingSpec& spec)
{
    return std::string_view(spec.name) == kAuthTypeSetting;
}

// "Authentication Type" also takes its names.
std::optional<std::int32_t> IntegerOf(const SettingSpec& spec, const std::string& text)
{
    return IsAuthType(spec) ? ParseAuthType(text) : ParseInteger(text);
}

std::string ShownValue(const StoredSetting& stored)
{
    // The mask has a fixed length, so it does not give away the password's length. A stored empty
    // password shows the same mask.
    return stored.kind == SettingKind::Password ? kHiddenPassword : stored.value;
}

// The list is read by people: the type's name stands beside its number.
// `get` prints the bare value for scripts.
std::string ListedValue(const StoredSetting& stored)
{
    if (stored.name == kAuthTypeSetting)
        if (const auto type = ParseInteger(stored.value))
            return ShownAuthType(*type);
    return ShownValue(stored);
}

std::string ListedDefault(const SettingSpec& spec)
{
    return IsAuthType(spec) ? ShownAuthType(kDefaultAuthType) : spec.shownDefault;
}

// Whether `text` is a value of the setting's kind; the message names the kind.
bool IsValueOfKind(const SettingSpec& spec, const std::string& text, std::ostream& err)
{
    if (spec.kind == SettingKind::Int) {
        const std::optional<std::int32_t> number = IntegerOf(spec, text);
        if (!number || *number < spec.lowest || *number > spec.highest) {
            err << "mailhost: \"" << spec.name << "\" takes an integer (a whole number from " << spec.lowest
                << " to " << spec.highest << "), not \"" << text << "\".\n";
            if (IsAuthType(spec))
                err << "    or a name: none, login, plain, xoauth2, oauthbearer.\n";
            return false;
        }
    }
    if (std::string_view(spec.name) == kSenderSetting && !NamesAnAddress(text)) {
        err << "mailhost: \"" << spec.name << "\" takes an address, \"Name <local@domain>\" or local@domain, not \""
            << text << "\".\n";
        return false;
    }
    if (spec.kind == SettingKind::Bool && !ParseBoolean(text)) {
        err << "mailhost: \"" << spec.name << "\" takes a boolean (true or false), not \"" << text << "\".\n";
        return false;
    }
    return true;
}

// `text` has passed IsValueOfKind.
bool WriteTyped(Registry& registry, const SettingSpec& spec, const std::string& text)
{
    switch (spec.kind) {
    case SettingKind::String:
        return registry.WriteString(spec.name, text.c_str());
    case SettingKind::Password:
        return registry.WritePassword(spec.name, text.c_str());
    case SettingKind::Int:
        return registry.WriteInt(spec.name, *IntegerOf(spec, text));
    case SettingKind::Bool:
        return registry.WriteBool(spec.name, *ParseBoolean(text));
    }
    return false;
}

}  // namespace

int ListSettings(std::ostream& out, std::ostream& err)
{
    const RegistryPtr registry = OpenOrComplain(ARegistry::ReadOnly, err);
    if (!registry)
        return kExitNotReady;
    std::map<std::string, StoredSetting> stored;
    for (auto& setting : registry->List())
        stored.emplace(setting.name, std::move(setting));
    for (const auto& spec : AllSettings()) {
        out << std::left << std::setw(kNameColumn) << spec.name << std::setw(kKindColumn) << KindName(spec.kind);
        const auto found = stored.find(spec.name);
        // A value stored as another kind is not used by the agent either.
        if (found != stored.end() && found->second.kind == spec.kind)
            out << ListedValue(found->second) << "\n";
        else
            out << "(default: " << ListedDefault(spec) << ")\n";
    }
    return kExitSuccess;
}

int GetSetting(const std::string& name, std::ostream& out, std::ostream& err)
{
    const SettingSpec* spec = FindOrComplain(name, err);
    if (spec == nullptr)
        return kExitUsage;
    const RegistryPtr registry = OpenOrComplain(ARegistry::ReadOnly, err);
    if (!registry)
        return kExitNotReady;
    for (const auto& stored : registry->List()) {
        // A value stored under the right name but as another kind counts as not set, as in
        // ListSettings.
        if (stored.name == spec->name && stored.kind == spec->kind) {
            out << ShownValue(stored) << "\n";
            return kExitSuccess;
        }
    }
    // The default goes to `out` and the note to `err`, so a script that captures the output gets
    // the bare value either way.
    out << spec->shownDefault << "\n";
    err << "mailhost: \"" << spec->name << "\" is not set; that is the default.\n";
    return kExitSuccess;
}

int SetSetting(const std::string& name, const std::optional<std::string>& value, std::ostream& err)
{
    const SettingSpec* spec = FindOrComplain(name, err);
    if (spec == nullptr)
        return kExitUsage;
    std::optional<std::string> text = value;
    if (spec->kind == SettingKind::Password) {
        if (value) {
            const std::string quoted = std::string_view(spec->name).find(' ') == std::string_view::npos
                                           ? std::string(spec->name)
                                           : "\"" + std::string(spec->name) + "\"";
            err << "mailhost: a secret is never taken from the command line (others could read it there);\n"
                   "run `mailhost settings set " << quoted << "` and type it, or give it on standard input.\n";
            return kExitUsage;
        }
        text = ReadPasswordLine(spec->name, err);
        if (!text) {
            err << "mailhost: no password was given on standard input.\n";
            return kExitUsage;
        }
    } else if (!text) {
        err << "mailhost: \"" << spec->name << "\" needs a value (" << KindName(spec->kind) << ").\n";
        return kExitUsage;
    }
    if (!IsValueOfKind(*spec, *text, err))
        return kExitUsage;
    const RegistryPtr registry = OpenOrComplain(ARegistry::ReadWrite, err);
    if (!registry)
        return kExitNotReady;
    const bool written = WriteTyped(*registry, *spec, *text);
    if (spec->kind == SettingKind::Password)
        WipePassword(*text);
    if (!written) {
        err << "mailhost: \"" << spec->name << "\" could not be written to " << Registry::StorePath() << ".\n";
        return kExitFailed;
    }
    return kExitSuccess;
}

int UnsetSetting(const std::string& name, std::ostream& err)
{
    const SettingSpec* spec = FindOrComplain(name, err);
    if (spec == nullptr)
        return kExitUsage;
    const RegistryPtr registry = OpenOrComplain(ARegistry::ReadWrite, err);
    if (!registry)
        return kExitNotReady;
    if (!registry->Remove(spec->name)) {
        err << "mailhost: \"" << spec->name << "\" could not be removed from " << Registry::StorePath() << ".\n";
        return kExitFailed;
    }
    return kExitSuccess;
}

}  // namespace mailagent::host
