#include "FileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FileDescriptor.h"
#include "LargeBuffer.h"

namespace mailagent {

namespace {

// How much the buffer grows when a file turns out longer than it stated.
constexpr std::size_t kReadBlockBytes = std::size_t{1} << 20;

// Opening without blocking keeps a FIFO from waiting for its writer; the
// flag is cleared again once the file is known to be regular.
bool IsRegularAndBlocking(int fd)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::size_t SizeHint(int fd)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0 || status.st_size < 0) {
        return 0;
    }
    return static_cast<std::size_t>(status.st_size);
}

// Reads into `content` until the end of the file or an error, in calls as
// large as the free space; returns the bytes read.
std::size_t ReadInto(int fd, Bytes& content)
{
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            content.resize(filled + kReadBlockBytes);
        }
        const ssize_t count = ::read(fd, content.data() + filled, content.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return filled;
        }
        filled += static_cast<std::size_t>(count);
    }
}

}  // namespace

OpenedFile OpenRegularFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {-1, 0, errno};
    }
    if (!IsRegularAndBlocking(fd)) {
        ::close(fd);
        return {-1, 0, EINVAL};
    }
    return {fd, SizeHint(fd), 0};
}

std::optional<Bytes> ReadRegularFile(const std::string& path)
{
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0 || !IsRegularAndBlocking(file.Get())) {
        return std::nullopt;
    }
    Bytes content;
    // One byte beyond the stated size lets the end of the file be seen
    // without growing the buffer.
    ReserveBytes(content, SizeHint(file.Get()) + 1);
    content.resize(content.capacity());
    content.resize(ReadInto(file.Get(), content));
    return content;
}

}  // namespace mailagent
