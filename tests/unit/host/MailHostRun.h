// Runs the built mailhost as a user would, with its own settings folder,
// under a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mailagent::host::testing {

struct RunResult {
    int exitCode = -1;  // -1 when killed or signalled
    bool timedOut = false;
    std::string out;
    std::string err;
};

// `args` after the program name; XDG_CONFIG_HOME is set to `configHome`.
RunResult RunMailHost(const std::vector<std::string>& args, const std::string& configHome,
                      const std::string& stdinText = "", std::chrono::seconds limit = std::chrono::seconds(60));

std::string MailHostPath();

}  // namespace mailagent::host::testing
