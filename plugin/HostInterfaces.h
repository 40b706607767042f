// The host's service objects as the plug-in sees them. Tables of operations
// in a fixed slot order; new operations are only ever added at the end.
#pragma once

#include <cstdint>

namespace mailagent {

// Base of every host object and of the AgentModule (slots 0 and 1).
class HostObject {
public:
    // The object of service `number`, or null when there is none. Every
    // reference obtained is given up exactly once through its Release.
    virtual HostObject* QueryService(std::int32_t number) = 0;
    virtual std::int32_t Release() = 0;

protected:
    ~HostObject() = default;
};

// The host itself, handed to LoadApp.
class HostApplication : public HostObject {
protected:
    ~HostApplication() = default;
};

// The host's registry of module objects (slot 2 after the base).
class ServiceRegistry : public HostObject {
public:
    virtual void Register(std::int32_t number, HostObject* object) = 0;

protected:
    ~ServiceRegistry() = default;
};

// Service numbers the plug-in and its host agree on.
inline constexpr std::int32_t kServiceRegistryService = 102;
inline constexpr std::int32_t kAgentModuleService = 736;

}  // namespace mailagent
