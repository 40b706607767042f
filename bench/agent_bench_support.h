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

// What a benchmark's agent is pointed at besides the port.
struct BenchSettings {
    std::string server = "127.0.0.1";  // the relay's Server Name
    std::string userName;  // empty: no AUTH
    std::string password;
    std::int32_t connections = kDefaultConnections;
};

// Points the store at a fresh temporary directory and writes settings that
// switch mail on and deliver to the server (127.0.0.1 unless given) at port. False when the store fails.
inline bool UseThrowAwaySettings(std::uint16_t port, std::filesystem::path& dir,
                                 const BenchSettings& extra = {})
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mailagent-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    dir = pattern;
    setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    setenv("XDG_STATE_HOME", pattern.c_str(), 1);
    Registry* store = Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr);
    if (store == nullptr)
        return false;
    store->WriteString(kServerNameSetting, extra.server.c_str());
    store->WriteInt(kServerPortSetting, port);
    store->WriteString(kSenderSetting, "Bench <bench@example.test>");
    store->WriteBool(kUseMailerSetting, true);
    store->WriteInt(kConnectionsSetting, extra.connections);
    if (!extra.userName.empty()) {
        store->WriteInt(kAuthTypeSetting, 1);
        store->WriteString(kUserNameSetting, extra.userName.c_str());
        store->WritePassword(kPasswordSetting, extra.password.c_str());
    }
    Object::Destruct(store);
    return true;
}

}  // namespace mailagent::bench
