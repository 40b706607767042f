// What mailhost checks of a file before it hands it over as an attachment:
// the agent leaves out what it cannot read, and a user who named the file
// should hear so before anything is sent.
#pragma once

#include <optional>
#include <string>

namespace mailagent::host {

// Why `path` cannot be attached ("does not exist", "is not a regular file",
// "cannot be read: <reason>"), or nullopt when it is a readable regular file.
// Never blocks, even on a FIFO.
std::optional<std::string> AttachmentProblem(const std::string& path);

}  // namespace mailagent::host
