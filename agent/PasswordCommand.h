// "Password Command": a program that prints the password or the access
// token, so that nothing secret need be stored (pass, secret-tool, a token
// helper).
//
// The command is run by /bin/sh -c, as msmtp's passwordeval is: users write
// pipes and quotes there as they would in a terminal. It comes only from the
// user's own settings store, which is refused when others may change it, so
// the shell runs nothing the user did not write. Standard input is
// /dev/null; the first line of standard output is the secret; standard
// error is handed back for the log. A command still running after
// kPasswordCommandLimit is killed with its whole process group.
#pragma once

#include <chrono>
#include <string>

namespace mailagent {

inline constexpr std::chrono::seconds kPasswordCommandLimit{10};
// More than any password or token; the rest is not read.
inline constexpr std::size_t kMaxCommandOutput = 64 * 1024;

struct CommandSecret {
    bool ok = false;
    std::string secret;
    // For people when not ok: the exit status or the limit, and the first
    // line of standard error. Never holds standard output.
    std::string problem;
    // All of standard error, as the command wrote it.
    std::string errors;
};

CommandSecret RunPasswordCommand(const std::string& command,
                                 std::chrono::milliseconds limit = kPasswordCommandLimit);

}  // namespace mailagent
