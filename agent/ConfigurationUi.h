// How the agent reaches its configuration dialog without depending on the
// toolkit: the plug-in hands these in when it creates an agent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "MailTransportAgentInterface.h"

class Error_Handler;

namespace mailagent {

struct ConfigurationUi {
    // Shows the dialog modally; 0 after OK (settings written, Init called), else -1.
    std::function<std::int32_t(IMailTransportAgent& agent, Error_Handler* log)> configure;
    // Renders the page with the stored settings to a PNG file; 0 or -1.
    std::function<std::int32_t(IMailTransportAgent& agent, const std::string& pngPath)> render;
};

}  // namespace mailagent
