#include "StoreFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

namespace mailagent::store {
namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
// getpwuid_r's buffer; the entry of one user fits well within it.
constexpr std::size_t kPasswdBufferSize = 16384;

std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kPasswdBufferSize);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

bool MakeOneDirectory(const std::string& directory)
{
    if (mkdir(directory.c_str(), kPrivateDirectoryMode) == 0)
        return chmod(directory.c_str(), kPrivateDirectoryMode) == 0;
    if (errno != EEXIST)
        return false;
    struct stat info {};
    return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool WriteAll(int fd, const std::string& contents)
{
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string StoreDirectory()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/mailagent";
    const std::string home = HomeDirectory();
    if (home.empty())
        return {};
    return home + "/.config/mailagent";
}

bool EnsurePrivateDirectory(const std::string& directory)
{
    if (directory.empty() || directory[0] != '/')
        return false;
    for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
         slash = directory.find('/', slash + 1)) {
        if (!MakeOneDirectory(directory.substr(0, slash)))
            return false;
    }
    return MakeOneDirectory(directory);
}

bool EnsurePrivateFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
        const bool ok = fchmod(fd, kPrivateFileMode) == 0;
        close(fd);
        return ok;
    }
    if (errno != EEXIST)
        return false;
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool ReadSmallFile(const std::string& path, std::size_t limit, std::string& contents)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    contents.assign(limit + 1, '\0');
    std::size_t got = 0;
    while (got < contents.size()) {
        const ssize_t n = read(fd, contents.data() + got, contents.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    contents.resize(got);
    return got <= limit;
}

bool PublishNewPrivateFile(const std::string& path, const std::string& contents)
{
    std::random_device random;
    const std::string staging = path + ".new." + std::to_string(getpid()) + "." + std::to_string(random());
    const int fd = open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        return false;
    const bool written = fchmod(fd, kPrivateFileMode) == 0 && WriteAll(fd, contents) && fsync(fd) == 0;
    close(fd);
    // link() refuses an existing name, so a file another process put there
    // first is never replaced.
    const bool published = written && link(staging.c_str(), path.c_str()) == 0;
    unlink(staging.c_str());
    return published;
}

}  // namespace mailagent::store
