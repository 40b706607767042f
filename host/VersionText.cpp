/*
 * Composes the version text and adds the first plug-in candidate that exists, or the whole list of
 * paths when none does.
 */
#include "VersionText.h"

#include <unistd.h>

#include "PluginLoader.h"
#include "mailagent.h"

namespace mailagent::host {

std::string VersionText(const std::string& pluginPath)
{
    std::string text = std::string("mailhost ") + MAILAGENT_VERSION + " (plug-in interface " +
                       std::to_string(kInterfaceVersion) + ")\n";
    const auto candidates = PluginCandidates(pluginPath);
    for (const auto& path : candidates) {
        // Only existence is tested; nothing is loaded, so a file named here may still fail to
        // load.
        if (access(path.c_str(), F_OK) == 0)
            return text + "plug-in: " + path;
    }
    text += "plug-in: none found; looked for";
    for (const auto& path : candidates)
        text += " " + path;
    return text;
}

}  // namespace mailagent::host
