#include "AgentSettings.h"

#include <memory>

#include "Registry.h"

namespace mailagent {

namespace {
struct StoreCloser {
    void operator()(Registry* store) const { Object::Destruct(store); }
};
}  // namespace

AgentSettings ReadAgentSettings(ARegistry& store)
{
    AgentSettings settings;
    settings.serverName = store.ReadString(kServerNameSetting, kDefaultServerName);
    settings.serverPort = store.ReadInt(kServerPortSetting, kDefaultServerPort);
    settings.expirationHours = store.ReadInt(kExpirationSetting, kDefaultExpirationHours);
    settings.sender = store.ReadString(kSenderSetting, kDefaultSender);
    settings.useMailer = store.ReadBool(kUseMailerSetting, kDefaultUseMailer);
    settings.authType = store.ReadInt(kAuthTypeSetting, kDefaultAuthType);
    settings.userName = store.ReadString(kUserNameSetting, "");
    settings.password = store.ReadPassword(kPasswordSetting, "");
    return settings;
}

std::optional<AgentSettings> LoadAgentSettings()
{
    std::unique_ptr<Registry, StoreCloser> store(
        Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr));
    if (!store)
        return std::nullopt;
    return ReadAgentSettings(*store);
}

}  // namespace mailagent
