#include "PluginLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "mailagent.h"

namespace mailagent::host {
namespace {

// Follows the /proc link of the running process, so the result does not depend on the working
// directory. Empty when the link cannot be read.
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

// "4", "4 to 6"; "0" for a plug-in that names none.
std::string RangeText(const InterfaceRange& range)
{
    if (range.oldest == range.newest)
        return std::to_string(range.newest);
    return std::to_string(range.oldest) + " to " + std::to_string(range.newest);
}

}  // namespace

Plugin::~Plugin()
{
    // A moved-from Plugin holds null, so each handle is closed once. A library opened by
    // LoadPlugin stays mapped even then, because of RTLD_NODELETE.
    if (handle_ != nullptr)
        dlclose(handle_);
}

Plugin::Plugin(Plugin&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_))
{
}

Plugin& Plugin::operator=(Plugin&& other) noexcept
{
    // Moving an object onto itself would otherwise close the handle and then keep it.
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
    const std::string own = ExecutableDirectory();
    if (own.empty())
        return {};
    // Beside mailhost in the build tree; its installed tree's plug-in folder
    // otherwise, wherever that tree was put.
    return {own + "/" + kPluginFileName, own + "/" + MAILAGENT_PLUGIN_RELDIR + "/" + kPluginFileName};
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
        auto loadApp = reinterpret_cast<LoadAppFunction>(dlsym(handle, kLoadAppSymbol));
        if (loadApp == nullptr) {
            error = path + " is not a mailagent plug-in: it has no LoadApp";
            return std::nullopt;
        }
        // Its slots are called only when they hold the ones this host was built with.
        const InterfaceRange served = ServedInterfaces([handle](const char* name) { return dlsym(handle, name); });
        if (!served.Serves(kInterfaceVersion)) {
            error = "the plug-in " + path + " speaks interface " + RangeText(served) + ", mailhost needs " +
                    std::to_string(kInterfaceVersion);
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
