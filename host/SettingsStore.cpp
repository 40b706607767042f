/*
 * Opens the settings location and turns a failure into advice for the user. OpenSettings lends the
 * registry a handler that keeps the reported sentence and puts it in the caller's SettingsProblem
 * beside the fault. UnreadableStoreMessage then chooses the advice by the fault and quotes the
 * sentence.
 */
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
    // Each report replaces the one before, so the last one is what the user reads.
    void Emit(Enum_Status, std::string_view text) override { reason = text; }
};

}  // namespace

RegistryPtr OpenSettings(ARegistry::Modus modus, SettingsProblem& problem)
{
    ReasonLog log;
    RegistryPtr registry(Registry::Create(kSettingsLocation, modus, &log, problem.fault));
    // Without a reported reason the message still has to name the store, hence the sentence built
    // from its path.
    if (!registry)
        problem.reason =
            log.reason.empty() ? "the settings store " + Registry::StorePath() + " cannot be opened" : log.reason;
    return registry;
}

std::string UnreadableStoreMessage(const SettingsProblem& problem)
{
    switch (problem.fault) {
    case StoreFault::Busy:
        return "mailhost: the settings cannot be read now. " + problem.reason;
    case StoreFault::NotPrivate:
        // The reason carries its own fix; moving the store aside would not help.
        return "mailhost: the settings are not used. " + problem.reason;
    case StoreFault::NoHome:
        return "mailhost: the settings cannot be read. " + problem.reason +
               "\nSet HOME, or XDG_CONFIG_HOME to a folder of yours.";
    // A null registry with no fault set gets the same general advice as an unusable store.
    case StoreFault::None:
    case StoreFault::Unusable:
        break;
    }
    return "mailhost: the settings cannot be read. " + problem.reason +
           "\nMove the file aside (settings then start from their defaults) or give XDG_CONFIG_HOME "
           "another folder.";
}

}  // namespace mailagent::host
