// The host side of the plug-in boundary: the HostApplication handed to
// LoadApp and its ServiceRegistry (service 102), in which the plug-in
// registers its AgentModule (736).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "AgentModuleInterface.h"
#include "HostInterfaces.h"

namespace mailagent::host {

class HostServiceRegistry final : public ServiceRegistry {
public:
    // Module objects are not services of the host: null for every number.
    HostObject* QueryService(std::int32_t number) override;
    std::int32_t Release() override;
    // A later registration under the same number replaces the earlier one.
    void Register(std::int32_t number, HostObject* object) override;

    // The object registered under `number`, or null.
    HostObject* Find(std::int32_t number) const;

private:
    mutable std::mutex mutex_;
    std::map<std::int32_t, HostObject*> registered_;
};

class Host final : public HostApplication {
public:
    // The registry for kServiceRegistryService, else null.
    HostObject* QueryService(std::int32_t number) override;
    // The host is not counted: it lives as long as mailhost runs.
    std::int32_t Release() override;

    // The AgentModule the plug-in registered, or null before LoadApp.
    IAgentModule* Module() const;

private:
    HostServiceRegistry registry_;
};

}  // namespace mailagent::host
