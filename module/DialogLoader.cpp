#include "DialogLoader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "Registry.h"

namespace mailagent {

namespace {

constexpr const char* kDialogModuleFile = "libmailagent_dialog.so";
constexpr const char* kDialogHooksSymbol = "MailAgentDialogHooks";

using DialogHooksFunction = void (*)(ConfigurationUi*);

// The folder this plug-in was loaded from; the dialog module lies beside it.
std::string PluginFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&PluginFolder), &info) == 0 || info.dli_fname == nullptr)
        return ".";
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Loaded once per process; Qt in it cannot be unloaded cleanly, so it stays.
class DialogModule {
public:
    static DialogModule& Instance()
    {
        static DialogModule module;
        return module;
    }

    // The module's hooks, or null with `error` set.
    const ConfigurationUi* Hooks(std::string& error)
    {
        std::call_once(loaded_, [this] { Load(); });
        error = error_;
        return error_.empty() ? &hooks_ : nullptr;
    }

private:
    void Load()
    {
        const std::string path = PluginFolder() + "/" + kDialogModuleFile;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            const char* why = dlerror();
            error_ = why != nullptr ? why : path + " cannot be loaded";
            return;
        }
        auto hooks = reinterpret_cast<DialogHooksFunction>(dlsym(handle, kDialogHooksSymbol));
        if (hooks == nullptr) {
            error_ = path + " has no " + kDialogHooksSymbol;
            return;
        }
        hooks(&hooks_);
        if (!hooks_.configure || !hooks_.render)
            error_ = path + " gave no dialog";
    }

    std::once_flag loaded_;
    ConfigurationUi hooks_;
    std::string error_;
};

}  // namespace

ConfigurationUi LoadableConfigurationUi()
{
    ConfigurationUi hooks;
    hooks.configure = [](IMailTransportAgent& agent, Error_Handler* log) -> std::int32_t {
        std::string error;
        const ConfigurationUi* dialog = DialogModule::Instance().Hooks(error);
        if (dialog == nullptr) {
            if (log != nullptr)
                log->Print_Out(Status_Error, "%s",
                               ("Mail Transport Agent can not show its configuration dialog: " + error + ".").c_str());
            return -1;
        }
        return dialog->configure(agent, log);
    };
    hooks.render = [](IMailTransportAgent& agent, const std::string& pngPath) -> std::int32_t {
        std::string error;
        const ConfigurationUi* dialog = DialogModule::Instance().Hooks(error);
        return dialog == nullptr ? -1 : dialog->render(agent, pngPath);
    };
    return hooks;
}

}  // namespace mailagent
