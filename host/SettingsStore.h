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

// The agent's location, or null with `error` saying which file and why.
RegistryPtr OpenSettings(ARegistry::Modus modus, std::string& error);

// The text mailhost prints when the store cannot be read.
std::string UnreadableStoreMessage(const std::string& error);

}  // namespace mailagent::host
