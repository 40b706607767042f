// The agent's connection to the settings store: the settings read at Init
// and at each re-read, and whether the store has changed since, told by its
// data version on that connection, which another process's commit moves (no
// file times are looked at). Its own lock; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "AgentSettings.h"
#include "DkimSettings.h"
#include "Registry.h"

namespace mailagent {

// What the agent takes from the store in one read.
struct StoredSettings {
    AgentSettings mail;
    DkimSettings signing;
};

// Wipes the secrets of what was read when it goes out of scope.
class StoredSecretsWipe {
public:
    explicit StoredSecretsWipe(StoredSettings& read) : read_(read) {}
    ~StoredSecretsWipe();
    StoredSecretsWipe(const StoredSecretsWipe&) = delete;
    StoredSecretsWipe& operator=(const StoredSecretsWipe&) = delete;

private:
    StoredSettings& read_;
};

class SettingsWatch {
public:
    SettingsWatch() = default;
    SettingsWatch(const SettingsWatch&) = delete;
    SettingsWatch& operator=(const SettingsWatch&) = delete;

    // Opens the store afresh (made when missing, and checked as every opening
    // is), reads the settings from one committed state of it and watches it
    // from that state on: whatever is committed after it counts as a change.
    // Nothing when the store cannot be opened; the store watched until then
    // stays watched.
    std::optional<StoredSettings> Read();
    // True once for each change committed since the last Read or true; false
    // while the store cannot be opened or read.
    bool Changed();

private:
    struct StoreCloser {
        void operator()(Registry* store) const { Object::Destruct(store); }
    };
    using StorePtr = std::unique_ptr<Registry, StoreCloser>;

    std::mutex mutex_;
    StorePtr store_;
    std::int64_t version_ = -1;
};

}  // namespace mailagent
