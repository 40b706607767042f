/*
 * Opens a lock file beside the store and polls flock on it until the lock is taken or the wait
 * runs out; closing the descriptor in the destructor gives the lock back.
 */
#include "RefreshLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace mailagent::oauth {
namespace {

constexpr std::chrono::milliseconds kLockPollStep{20};
constexpr const char* kLockFileName = "oauth.lock";

}  // namespace

RefreshLock::RefreshLock(const std::string& storePath, std::chrono::milliseconds wait)
{
    const std::string path = (std::filesystem::path(storePath).parent_path() / kLockFileName).string();
    // The folder is the store's, already checked to be the user's alone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The lock is tried before the clock is looked at, so a wait of zero still makes one attempt.
    // LOCK_NB keeps flock itself from blocking past the deadline.
    while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kLockPollStep);
}

RefreshLock::~RefreshLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace mailagent::oauth
