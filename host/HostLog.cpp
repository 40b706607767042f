/*
 * Opens log files that only their owner can read or write, and passes each log entry to the base
 * sink, through the progress line when both share one stream.
 */
#include "HostLog.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailagent::host {

namespace {

constexpr mode_t kLogMode = 0600;
constexpr int kLogFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::FILE* OpenLogFile(const std::string& path)
{
    // O_EXCL tells a new file from an existing one; only EEXIST leads to the second open, which
    // creates nothing.
    int fd = ::open(path.c_str(), kLogFlags | O_CREAT | O_EXCL, kLogMode);
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), kLogFlags);
    if (fd < 0)
        return nullptr;
    // A device or a pipe named as the log is written to, never changed.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != kLogMode)
        ::fchmod(fd, kLogMode);
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr)
        ::close(fd);
    return file;
}

void HostLog::Emit(Enum_Status status, std::string_view text)
{
    // Loaded once, so that the test and the call see the same pointer even if KeepAbove changes it
    // meanwhile.
    ProgressLine* progress = progress_.load();
    if (progress != nullptr && progress->Terminal() == sink_)
        progress->AroundWrite([&] { Error_Handler::Emit(status, text); });
    else
        Error_Handler::Emit(status, text);
}

}  // namespace mailagent::host
