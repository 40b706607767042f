/*
 * Opens the path for reading and asks the open descriptor for its type, so both answers concern
 * the same file even if the path changes meanwhile.
 */
#include "AttachmentCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mailagent::host {

std::optional<std::string> AttachmentProblem(const std::string& path)
{
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Also the answer for a dangling symbolic link or a missing folder in the path.
        if (errno == ENOENT)
            return "does not exist";
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    if (!regular)
        return "is not a regular file";
    return std::nullopt;
}

}  // namespace mailagent::host
