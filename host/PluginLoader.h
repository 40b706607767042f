// Finds libmailagent.so, loads it and calls its LoadApp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "HostServices.h"

namespace mailagent::host {

// The loaded plug-in; unloaded when destroyed (every agent must be gone).
class Plugin {
public:
    Plugin(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    ~Plugin();
    Plugin(Plugin&& other) noexcept;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    Plugin& operator=(Plugin&& other) noexcept;

    const std::string& Path() const { return path_; }

private:
    void* handle_;
    std::string path_;
};

// Where the plug-in is looked for: `explicitPath` alone when given, else next
// to the running mailhost, then in the plug-in folder of the tree mailhost
// was installed in, relative to mailhost itself.
std::vector<std::string> PluginCandidates(const std::string& explicitPath);

// Loads the first candidate that exists and attaches it to `host` through
// LoadApp. Nullopt with `error` naming the paths tried or the fault: no such
// file, not loadable, no LoadApp, another interface version, LoadApp refused.
std::optional<Plugin> LoadPlugin(const std::string& explicitPath, Host& host, std::string& error);

}  // namespace mailagent::host
