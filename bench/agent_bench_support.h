// What the agent's benchmarks share: a log sink that drops every entry, and
// a throw-away settings store with mail switched on.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "AgentSettings.h"
#include "Registry.h"

namespace mailagent::bench {

class NullLog final : public Error_Handler {
public:
    NullLog() : Error_Handler(nullptr) {}

protected:
    void Emit(Enum_Status, std::string_view) override {}
};

// Points the store at a fresh temporary directory and writes settings that
// switch mail on and deliver to 127.0.0.1:port. False when the store fails.
inline bool UseThrowAwaySettings(std::uint16_t port, std::filesystem::path& dir)
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mailagent-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    dir = pattern;
    setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    Registry* store = Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr);
    if (store == nullptr)
        return false;
    store->WriteString(kServerNameSetting, "127.0.0.1");
    store->WriteInt(kServerPortSetting, port);
    store->WriteString(kSenderSetting, "Bench <bench@example.test>");
    store->WriteBool(kUseMailerSetting, true);
    Object::Destruct(store);
    return true;
}

}  // namespace mailagent::bench
