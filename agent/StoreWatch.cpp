#include "StoreWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace mailagent {
namespace {

constexpr std::uint32_t kWatched = IN_CLOSE_WRITE | IN_ATTRIB;
// Room for many events at once; they are only counted.
constexpr std::size_t kEventBuffer = 16 * 1024;

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

StoreWatch::~StoreWatch()
{
    Stop();
}

bool StoreWatch::Start(const std::string& storePath, std::function<void()> notice)
{
    if (thread_.joinable())
        return true;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || stop_ < 0 || inotify_add_watch(inotify_, FolderOf(storePath).c_str(), kWatched) < 0) {
        Stop();
        return false;
    }
    notice_ = std::move(notice);
    const std::string name = NameOf(storePath);
    try {
        thread_ = std::thread(&StoreWatch::Run, this, name + ".lock");
    } catch (const std::system_error&) {
        Stop();
        return false;
    }
    return true;
}

void StoreWatch::Stop()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        if (write(stop_, &one, sizeof one) == sizeof one)
            thread_.join();
        else
            thread_.detach();  // cannot be told to end: it ends with the process
    }
    for (int* fd : {&inotify_, &stop_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void StoreWatch::WaitForChange(std::chrono::milliseconds limit, std::uint64_t& seen)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return changes_ != seen; });
    seen = changes_;
}

void StoreWatch::Run(std::string lockName)
{
    alignas(inotify_event) std::array<char, kEventBuffer> buffer{};
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{inotify_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        bool relevant = false;
        ssize_t got = 0;
        while ((got = read(inotify_, buffer.data(), buffer.size())) > 0) {
            for (char* at = buffer.data(); at < buffer.data() + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = event->len != 0 ? event->name : "";
                relevant = relevant || name == lockName || (event->mask & IN_Q_OVERFLOW) != 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (!relevant)
            continue;
        {
            std::lock_guard lock(mutex_);
            ++changes_;
        }
        changed_.notify_all();
        notice_();
    }
}

}  // namespace mailagent
