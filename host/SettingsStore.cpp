#include "SettingsStore.h"

#include "SettingsTable.h"

namespace mailagent::host {
namespace {

// Keeps the store's own account of why it could not be opened.
class ReasonLog final : public Error_Handler {
public:
    ReasonLog() : Error_Handler(nullptr) {}
    std::string reason;

protected:
    void Emit(Enum_Status, std::string_view text) override { reason = text; }
};

}  // namespace

RegistryPtr OpenSettings(ARegistry::Modus modus, std::string& error)
{
    ReasonLog log;
    RegistryPtr registry(Registry::Create(kSettingsLocation, modus, &log));
    if (!registry)
        error = log.reason.empty() ? "the settings store " + Registry::StorePath() + " cannot be opened" : log.reason;
    return registry;
}

std::string UnreadableStoreMessage(const std::string& error)
{
    if (error.find(kStoreBusyReason) != std::string::npos)
        return "mailhost: the settings cannot be read now. " + error;
    // The reason carries its own fix; moving the store aside would not help.
    if (error.find(kStoreNotPrivateReason) != std::string::npos)
        return "mailhost: the settings are not used. " + error;
    return "mailhost: the settings cannot be read. " + error +
           "\nMove the file aside (settings then start from their defaults) or give XDG_CONFIG_HOME "
           "another folder.";
}

}  // namespace mailagent::host
