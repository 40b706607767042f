// What `mailhost --version` prints.
#pragma once

#include <string>

namespace mailagent::host {

// mailhost's version, the plug-in interface it speaks, and the plug-in it
// would load (`pluginPath` when given), or where it looked for one.
std::string VersionText(const std::string& pluginPath);

}  // namespace mailagent::host
