// Whole-file reads for attachments and HTML bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Base64.h"

namespace mailagent {

// The whole content of the regular file at `path`, read in large blocks.
// Nullopt when the path cannot be opened for reading or is not a regular
// file (a directory, a FIFO, a device), so that it never waits for a writer.
// A read error part-way ends the content there, like the end of the file.
std::optional<Bytes> ReadRegularFile(const std::string& path);

// A regular file opened for blocking reads, with its size at the time of
// opening; `fd` is -1 (and `error` the errno) when the path cannot be
// opened or is no regular file. The caller closes `fd`.
struct OpenedFile {
    int fd = -1;
    std::uint64_t size = 0;
    int error = 0;
};
OpenedFile OpenRegularFile(const std::string& path);

}  // namespace mailagent
