#include "AgentModule.h"
#include "mailagent.h"

namespace {

// Built when the library is loaded, before LoadApp can run; destroyed at
// unload. The host never creates or destroys it.
mailagent::AgentModule theAgentModule;

}  // namespace

std::int32_t LoadApp(mailagent::HostApplication* host)
{
    using namespace mailagent;
    if (host == nullptr)
        return -1;
    auto* registry = static_cast<ServiceRegistry*>(host->QueryService(kServiceRegistryService));
    if (registry == nullptr)
        return -1;
    if (!theAgentModule.Attach(host)) {
        registry->Release();
        return -1;
    }
    // Attach has registered already; the second call is part of the fixed load
    // sequence (two Register, two Release) that hosts may count on.
    registry->Register(kAgentModuleService, &theAgentModule);
    registry->Release();
    return 0;
}

std::int32_t MailAgentInterfaceVersion()
{
    using namespace mailagent;
    return kOldestServedInterfaceVersion <= kLastExactMatchInterfaceVersion ? kLastExactMatchInterfaceVersion : 0;
}

void MailAgentInterfaceRange(std::int32_t* oldest, std::int32_t* newest)
{
    if (oldest != nullptr)
        *oldest = mailagent::kOldestServedInterfaceVersion;
    if (newest != nullptr)
        *newest = mailagent::kInterfaceVersion;
}
