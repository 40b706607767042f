// Opening the settings location for the host, with the reason when it fails.
#pragma once

#include <memory>
#include <string>

#include "Registry.h"

namespace mailagent::host {

struct RegistryDestruct {
    void operator()(Registry* registry) const { Object::Destruct(registry); }
};
using RegistryPtr = std::unique_ptr<Registry, RegistryDestruct>;

// Why the settings could not be opened: the store's kind of fault, to
// decide from, and its own sentence naming the file and the cause.
struct SettingsProblem {
    StoreFault fault = StoreFault::None;
    std::string reason;
};

// The agent's location, or null with `problem` saying which file and why.
RegistryPtr OpenSettings(ARegistry::Modus modus, SettingsProblem& problem);

// The text mailhost prints when the store cannot be read.
std::string UnreadableStoreMessage(const SettingsProblem& problem);

}  // namespace mailagent::host
