#include "PluginLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace mailagent::host {
namespace {

constexpr const char* kPluginFileName = "libmailagent.so";

std::string ExecutableDirectory()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

std::string Joined(const std::vector<std::string>& paths)
{
    std::string joined;
    for (const auto& path : paths)
        joined += (joined.empty() ? "" : ", ") + path;
    return joined;
}

}  // namespace

Plugin::~Plugin()
{
    if (handle_ != nullptr)
        dlclose(handle_);
}

Plugin::Plugin(Plugin&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_))
{
}

Plugin& Plugin::operator=(Plugin&& other) noexcept
{
    if (this != &other) {
        if (handle_ != nullptr)
            dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::vector<std::string> PluginCandidates(const std::string& explicitPath)
{
    if (!explicitPath.empty())
        return {explicitPath};
    std::vector<std::string> candidates;
    const std::string beside = ExecutableDirectory();
    if (!beside.empty())
        candidates.push_back(beside + "/" + kPluginFileName);
    candidates.push_back(std::string(MAILAGENT_INSTALL_LIBDIR) + "/" + kPluginFileName);
    return candidates;
}

std::optional<Plugin> LoadPlugin(const std::string& explicitPath, Host& host, std::string& error)
{
    const auto candidates = PluginCandidates(explicitPath);
    for (const auto& path : candidates) {
        if (access(path.c_str(), F_OK) != 0)
            continue;
        // The plug-in links Qt, whose libraries do not support being unmapped
        // from a running process; its statics are torn down at exit instead.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            const char* why = dlerror();
            error = "cannot load the plug-in " + path + ": " + (why != nullptr ? why : "unknown error");
            return std::nullopt;
        }
        Plugin plugin(handle, path);
        auto loadApp = reinterpret_cast<LoadAppFunction>(dlsym(handle, "LoadApp"));
        if (loadApp == nullptr) {
            error = path + " is not a mailagent plug-in: it has no LoadApp";
            return std::nullopt;
        }
        if (loadApp(&host) != 0 || host.Module() == nullptr) {
            error = "the plug-in " + path + " refused to attach (LoadApp failed)";
            return std::nullopt;
        }
        return plugin;
    }
    error = "no such plug-in: looked for " + Joined(candidates);
    return std::nullopt;
}

}  // namespace mailagent::host
