/*
 * Runs a thread that turns events on the queue's lock file into a change count and a callback. The
 * thread first sleeps until its arming deadline, then makes the inotify watch, tells once, and
 * loops in poll on two descriptors: inotify for the folder and an eventfd for orders from other
 * threads. The mutex guards the deadline, the flags and the count. An order is stored under it
 * before the eventfd is written, so the woken thread finds it there.
 */
#include "StoreWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace mailagent {
namespace {

// A close for reading too: whoever only looks for the holder takes a shared
// lock for a moment, and a holder that tried just then must try again.
constexpr std::uint32_t kWatched = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB;
// Room for many events at once; they are only counted.
constexpr std::size_t kEventBuffer = 16 * 1024;

// "/var/q/mail" gives "/var/q"; a bare "mail" gives ".", the current directory.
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

// One read takes an eventfd's whole count and resets it to zero; the next fails, as the descriptor
// does not block, and that ends the loop. Left undrained, it would make every later poll return at
// once.
void Drain(int eventFd)
{
    std::uint64_t count = 0;
    while (read(eventFd, &count, sizeof count) == sizeof count) {
    }
}

// Rounded up, as 0.3 ms cut to 0 would make the caller spin until its deadline. A wait beyond what
// an int holds is shortened, and WaitToArm's loop sleeps again for the rest.
int PollMilliseconds(std::chrono::steady_clock::duration left)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

}  // namespace

StoreWatch::~StoreWatch()
{
    Stop();
}

bool StoreWatch::Start(const std::string& storePath, std::function<void()> notice, std::chrono::milliseconds armAfter)
{
    const Deadline armAt = std::chrono::steady_clock::now() + armAfter;
    if (thread_.joinable()) {
        // The running thread keeps the path and notice it was started with; only its deadline can
        // move.
        ArmBy(armAt);
        return true;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        return false;
    notice_ = std::move(notice);
    // Set without the lock, as the thread that reads it does not exist yet.
    armAt_ = armAt;
    try {
        thread_ = std::thread(&StoreWatch::Run, this, FolderOf(storePath), NameOf(storePath) + ".lock");
    } catch (const std::system_error&) {
        // No thread is joinable here, so this only closes the eventfd and resets the flags.
        Stop();
        return false;
    }
    return true;
}

void StoreWatch::ArmNow()
{
    if (thread_.joinable())
        ArmBy(std::chrono::steady_clock::now());
}

void StoreWatch::ArmBy(Deadline armAt)
{
    {
        std::lock_guard lock(mutex_);
        // Armed, or to be armed sooner: the thread need not hear of it, and
        // every load of the store comes here.
        if (armed_ || armAt >= armAt_)
            return;
        armAt_ = armAt;
    }
    Wake();
}

void StoreWatch::Stop()
{
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        if (write(wake_, &one, sizeof one) == sizeof one)
            thread_.join();
        else
            thread_.detach();  // cannot be told to end: it ends with the process
    }
    for (int* fd : {&inotify_, &wake_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    std::lock_guard lock(mutex_);
    // Left set, this would end the thread of a later Start before it armed.
    stopping_ = false;
    armed_ = false;
}

void StoreWatch::WaitForChange(std::chrono::milliseconds limit, std::uint64_t& seen)
{
    std::unique_lock lock(mutex_);
    // Comparing counts loses no change made between two calls: with `seen` at 4 and the count at 6
    // it returns at once, and both changes are told as one.
    changed_.wait_for(lock, limit, [&] { return changes_ != seen; });
    seen = changes_;
}

bool StoreWatch::Armed()
{
    std::lock_guard lock(mutex_);
    return armed_;
}

void StoreWatch::Wake()
{
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
}

bool StoreWatch::WaitToArm()
{
    for (;;) {
        Deadline armAt;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return false;
            // Read afresh on each round, since ArmBy may have brought it forward during the sleep.
            armAt = armAt_;
        }
        const auto left = armAt - std::chrono::steady_clock::now();
        if (left <= left.zero())
            return true;
        pollfd wake{wake_, POLLIN, 0};
        if (poll(&wake, 1, PollMilliseconds(left)) > 0)
            Drain(wake_);
    }
}

bool StoreWatch::Arm(const std::string& folder)
{
    const int made = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (made < 0)
        return false;
    // Kept before the watch is added, so that Stop closes it even if adding fails.
    inotify_ = made;
    if (inotify_add_watch(inotify_, folder.c_str(), kWatched) < 0)
        return false;
    std::lock_guard lock(mutex_);
    armed_ = true;
    return true;
}

void StoreWatch::Tell()
{
    {
        std::lock_guard lock(mutex_);
        ++changes_;
    }
    changed_.notify_all();
    // Called without the lock, so the notice may itself call Armed. It must not call Stop, which
    // would have the thread join itself.
    notice_();
}

void StoreWatch::Run(std::string folder, std::string lockName)
{
    if (!WaitToArm() || !Arm(folder))
        return;
    Tell();
    alignas(inotify_event) std::array<char, kEventBuffer> buffer{};
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{inotify_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0) {
            Drain(wake_);
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        bool relevant = false;
        ssize_t got = 0;
        // Reads until the queue is empty, so a burst of events gives a single Tell.
        while ((got = read(inotify_, buffer.data(), buffer.size())) > 0) {
            for (char* at = buffer.data(); at < buffer.data() + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = event->len != 0 ? event->name : "";
                // After an overflow the lost events may have been the lock file's, so it counts as
                // a change. Events for other files in the folder are passed over.
                relevant = relevant || name == lockName || (event->mask & IN_Q_OVERFLOW) != 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (relevant)
            Tell();
    }
}

}  // namespace mailagent
