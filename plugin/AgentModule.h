// The plug-in's one static module object and its exported entry.
#pragma once

#include <cstdint>

#include "HostInterfaces.h"
#include "MailTransportAgentInterface.h"

class Error_Handler;

#define MAILAGENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace mailagent {

// Registered with the host's ServiceRegistry under kAgentModuleService.
class AgentModule : public HostObject {
public:
    // Slot 0: the stored host's QueryService, or null before Attach.
    HostObject* QueryService(std::int32_t number) override;
    // Slot 1: always 0; the object is static and counts nothing.
    std::int32_t Release() override;
    // Slot 2: a new agent around the host's log sink, or null without memory.
    // The caller owns it and ends it with its Destroy.
    virtual IMailTransportAgent* CreateAgent(Error_Handler* log);
    // Slot 3.
    virtual ~AgentModule();

    // Called only by LoadApp.
    bool Attach(HostApplication* host);

private:
    HostApplication* host_ = nullptr;
};

}  // namespace mailagent

// The plug-in's only export: 0 when the AgentModule was registered, else -1.
MAILAGENT_EXPORT std::int32_t LoadApp(mailagent::HostApplication* host);
// The signature the host looks up with dlsym.
using LoadAppFunction = std::int32_t (*)(mailagent::HostApplication*);
