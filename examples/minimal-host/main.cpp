// The smallest host of the agent: spools one message and prints its status.
// Usage: minimal-host RECIPIENT   (the agent's settings come from mailhost)
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <mailagent/mailagent.h>
#include <thread>

using namespace mailagent;

// Service 102: the plug-in registers its module here.
struct Services final : ServiceRegistry {
    HostObject* QueryService(std::int32_t) override { return nullptr; }
    // Nothing is counted or freed: the registry lives inside Host, which lives on main's stack.
    std::int32_t Release() override { return 0; }
    void Register(std::int32_t number, HostObject* object) override
    {
        if (number == kAgentModuleService)
            module = static_cast<IAgentModule*>(object);
    }
    // Stays null until the plug-in registers its module, which main expects to have happened by
    // the time loadApp returns 0.
    IAgentModule* module = nullptr;
};

struct Host final : HostApplication {
    HostObject* QueryService(std::int32_t n) override { return n == kServiceRegistryService ? &services : nullptr; }
    std::int32_t Release() override { return 0; }
    Services services;
};

int main(int argc, char** argv)
{
    if (argc != 2)
        return std::fprintf(stderr, "usage: minimal-host RECIPIENT\n"), 2;
    void* plugin = dlopen(MAILAGENT_PLUGIN, RTLD_NOW | RTLD_NODELETE);
    if (plugin == nullptr)
        return std::fprintf(stderr, "%s\n", dlerror()), 3;
    // Its slots are ours when the kits it serves hold the one built with here.
    const InterfaceRange served = ServedInterfaces([plugin](const char* name) { return dlsym(plugin, name); });
    auto loadApp = reinterpret_cast<LoadAppFunction>(dlsym(plugin, kLoadAppSymbol));
    Host host;
    if (!served.Serves(kInterfaceVersion) || loadApp == nullptr || loadApp(&host) != 0)
        return std::fprintf(stderr, "%s is not a plug-in of this kit\n", MAILAGENT_PLUGIN), 3;

    Error_Handler log(stderr);  // outlives the agent
    IMailTransportAgent* agent = host.services.module->CreateAgent(&log);
    if (agent == nullptr || agent->Init() != 0 || agent->IsReady() != 0) {
        std::fprintf(stderr, "mail is off: mailhost settings set \"Use Send Mailer\" true\n");
        if (agent != nullptr)
            agent->Destroy();
        return 3;
    }
    QueuedMessage message;  // Spool copies it
    message.to = argv[1];
    message.subject = "Hello from minimal-host";
    message.body = "Spooled by the smallest host.\n";
    std::uint32_t id = 0;
    std::int32_t status = -1;
    if (agent->Spool(message, id) == 0) {
        for (int tries = 0; tries < 300; ++tries) {  // 30 s at most
            if (agent->GetStatus(id, status) != 0 || status != kStatusWaiting)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Waiting, also after a failed attempt, means still queued: it stays in
    // the queue file for the next start. Failed is final.
    std::printf("message %u: %s\n", id,
                status == kStatusDelivered ? "delivered"
                : status == kStatusWaiting ? "waiting (still queued)"
                                           : "failed");
    agent->Destroy();
    return status == kStatusDelivered ? 0 : 1;
}
