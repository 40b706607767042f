// Whether the settings store has changed since the agent read it: the store's
// data version on a connection of its own, which another process's commit
// moves (no file times are looked at). Its own lock; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Registry.h"

namespace mailagent {

class SettingsWatch {
public:
    SettingsWatch() = default;
    ~SettingsWatch();
    SettingsWatch(const SettingsWatch&) = delete;
    SettingsWatch& operator=(const SettingsWatch&) = delete;

    // Called before the settings are read: whatever is committed after this
    // counts as a change.
    void Begin();
    // True once for each change committed since Begin or the last true; false
    // while the store cannot be opened or read.
    bool Changed();

private:
    std::mutex mutex_;
    Registry* store_ = nullptr;
    std::int64_t version_ = -1;
};

}  // namespace mailagent
