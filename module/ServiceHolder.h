// Holds one reference to the host's ServiceRegistry and gives it up when it
// goes out of scope, so every reference obtained is released exactly once.
#pragma once

#include "HostInterfaces.h"

namespace mailagent {

class ServiceHolder {
public:
    explicit ServiceHolder(HostApplication* host) : host_(host) {}
    ~ServiceHolder() { ReleaseHeld(); }
    ServiceHolder(const ServiceHolder&) = delete;
    ServiceHolder& operator=(const ServiceHolder&) = delete;

    // Asks the host for its ServiceRegistry (service 102); null when the host
    // has none. A reference held before is released first.
    ServiceRegistry* Obtain()
    {
        ReleaseHeld();
        // Service 102 is the host's ServiceRegistry by contract.
        registry_ = static_cast<ServiceRegistry*>(host_->QueryService(kServiceRegistryService));
        return registry_;
    }

private:
    void ReleaseHeld()
    {
        if (registry_ != nullptr)
            registry_->Release();
        registry_ = nullptr;
    }

    HostApplication* host_;
    ServiceRegistry* registry_ = nullptr;
};

}  // namespace mailagent
