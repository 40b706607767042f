/*
 * Answers service lookups and keeps the objects registered with it, with a lock around the map
 * only; it never deletes those objects.
 */
#include "HostServices.h"

namespace mailagent::host {

HostObject* HostServiceRegistry::QueryService(std::int32_t)
{
    return nullptr;
}

std::int32_t HostServiceRegistry::Release()
{
    return 0;
}

void HostServiceRegistry::Register(std::int32_t number, HostObject* object)
{
    const std::lock_guard lock(mutex_);
    registered_[number] = object;
}

HostObject* HostServiceRegistry::Find(std::int32_t number) const
{
    const std::lock_guard lock(mutex_);
    const auto found = registered_.find(number);
    // A number registered with null looks the same as one never registered.
    return found != registered_.end() ? found->second : nullptr;
}

HostObject* Host::QueryService(std::int32_t number)
{
    // The registry is a member, so the pointer is good only while this Host lives.
    return number == kServiceRegistryService ? &registry_ : nullptr;
}

std::int32_t Host::Release()
{
    return 0;
}

IAgentModule* Host::Module() const
{
    // Whatever is registered under 736 is the plug-in's AgentModule by contract.
    return static_cast<IAgentModule*>(registry_.Find(kAgentModuleService));
}

}  // namespace mailagent::host
