#include "AgentModule.h"

#include <new>

#include "DialogLoader.h"
#include "MailTransportAgent.h"
#include "ServiceHolder.h"

namespace mailagent {

HostObject* AgentModule::QueryService(std::int32_t number)
{
    return host_ != nullptr ? host_->QueryService(number) : nullptr;
}

std::int32_t AgentModule::Release()
{
    return 0;
}

IMailTransportAgent* AgentModule::CreateAgent(Error_Handler* log)
{
    // No exception may cross into the host: without memory the answer is null.
    try {
        return new (std::nothrow) MailTransportAgent(log, LoadableConfigurationUi());
    } catch (...) {
        return nullptr;
    }
}

AgentModule::~AgentModule() = default;

bool AgentModule::Attach(HostApplication* host)
{
    if (host == nullptr)
        return false;
    host_ = host;
    ServiceHolder holder(host);
    ServiceRegistry* registry = holder.Obtain();
    if (registry == nullptr)
        return false;
    registry->Register(kAgentModuleService, this);
    return true;
}

}  // namespace mailagent
