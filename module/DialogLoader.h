// The agent's dialog hooks, backed by libmailagent_dialog.so beside the
// plug-in, which is loaded on the first call of either hook. Loading Qt costs
// a host several times what a whole delivery does, so only a host that opens
// the dialog pays for it.
#pragma once

#include "ConfigurationUi.h"

namespace mailagent {

// Hooks that load the dialog module and forward to it. When it cannot be
// loaded, configure logs one entry of severity 3 naming the reason and both
// hooks return -1.
ConfigurationUi LoadableConfigurationUi();

}  // namespace mailagent
