#include "AgentSettings.h"

#include <memory>

#include "Registry.h"

namespace mailagent {

namespace {
struct StoreCloser {
    void operator()(Registry* store) const { Object::Destruct(store); }
};

std::unique_ptr<Registry, StoreCloser> OpenStore()
{
    return std::unique_ptr<Registry, StoreCloser>(Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr));
}

}  // namespace

std::optional<AgentSettings> LoadAgentSettings()
{
    const auto store = OpenStore();
    if (!store)
        return std::nullopt;
    return ReadMailSettings(*store);
}

std::optional<InitSettings> LoadInitSettings()
{
    const auto store = OpenStore();
    if (!store)
        return std::nullopt;
    return InitSettings{ReadMailSettings(*store), ReadDkimSettings(*store)};
}

}  // namespace mailagent
