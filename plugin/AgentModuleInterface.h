// The module object as the host sees it, and the plug-in's exported entry.
// Wholly abstract, so a host needs nothing of the plug-in to call it.
#pragma once

#include <cstdint>

#include "HostInterfaces.h"
#include "MailTransportAgentInterface.h"

class Error_Handler;

#define MAILAGENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace mailagent {

// Registered with the host's ServiceRegistry under kAgentModuleService.
class IAgentModule : public HostObject {
public:
    // Slot 0: the stored host's QueryService, or null before LoadApp.
    // Slot 1: Release always answers 0; the object is static and counts nothing.
    // Slot 2: a new agent around the host's log sink, or null without memory.
    // The caller owns it and ends it with its Destroy.
    virtual IMailTransportAgent* CreateAgent(Error_Handler* log) = 0;
    // Slot 3.
    virtual ~IAgentModule() = default;
};

}  // namespace mailagent

// The plug-in's only export: 0 when the AgentModule was registered, else -1.
MAILAGENT_EXPORT std::int32_t LoadApp(mailagent::HostApplication* host);
// The signature the host looks up with dlsym.
using LoadAppFunction = std::int32_t (*)(mailagent::HostApplication*);
