/*
 * Reads the settings through a store held by a unique_ptr, whose deleter calls Object::Destruct
 * instead of delete, also when reading throws.
 */
#include "AgentSettings.h"

#include <memory>

#include "Registry.h"

namespace mailagent {

namespace {
struct StoreCloser {
    void operator()(Registry* store) const { Object::Destruct(store); }
};
}  // namespace

std::optional<AgentSettings> LoadAgentSettings()
{
    std::unique_ptr<Registry, StoreCloser> store(
        Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr));
    if (!store)
        return std::nullopt;
    return ReadMailSettings(*store);
}

}  // namespace mailagent
