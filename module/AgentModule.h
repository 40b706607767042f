// The plug-in's one static module object.
#pragma once

#include <cstdint>

#include "AgentModuleInterface.h"

namespace mailagent {

class AgentModule final : public IAgentModule {
public:
    HostObject* QueryService(std::int32_t number) override;
    std::int32_t Release() override;
    IMailTransportAgent* CreateAgent(Error_Handler* log) override;
    ~AgentModule() override;

    // Called only by LoadApp.
    bool Attach(HostApplication* host);

private:
    HostApplication* host_ = nullptr;
};

}  // namespace mailagent
