#include "FlushSignal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>

#include "FileDescriptor.h"

namespace mailagent::host {

namespace {

constexpr int kFlushSignal = SIGURG;
constexpr const char* kDeliveryLockName = "/queue.db.lock";

std::string ProcessName(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    for (char& c : name)
        if (std::isprint(static_cast<unsigned char>(c)) == 0)
            c = '?';
    return name.empty() ? "?" : name;
}

sigset_t FlushSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kFlushSignal);
    return set;
}

}  // namespace

std::optional<QueueHolderProcess> FindQueueHolder(const std::string& folder)
{
    FileDescriptor lock(::open((folder + kDeliveryLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!lock.Valid())
        return std::nullopt;
    // Shared is taken while nobody delivers (a sendmail's hold is shared too).
    if (::flock(lock.Get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK)
        return std::nullopt;
    char text[32] = {};
    const ssize_t got = ::pread(lock.Get(), text, sizeof text - 1, 0);
    pid_t pid = 0;
    if (got <= 0 || std::from_chars(text, text + got, pid).ec != std::errc{} || pid <= 0 || pid == ::getpid())
        return std::nullopt;
    return QueueHolderProcess{pid, ProcessName(pid)};
}

bool AskToFlush(const QueueHolderProcess& holder)
{
    return ::kill(holder.pid, kFlushSignal) == 0;
}

FlushListener::FlushListener()
{
    // Blocked here, it stays blocked in every thread started later, and the
    // listener alone takes it.
    const sigset_t set = FlushSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { Listen(); });
}

FlushListener::~FlushListener()
{
    stop_ = true;
    pthread_kill(thread_.native_handle(), kFlushSignal);
    thread_.join();
}

FlushListener::Serving FlushListener::Serve(IMessageQueue& queue)
{
    std::lock_guard lock(mutex_);
    queue_ = &queue;
    if (pending_)
        queue.Flush();
    pending_ = false;
    return Serving(*this);
}

void FlushListener::Unserve()
{
    std::lock_guard lock(mutex_);
    queue_ = nullptr;
}

void FlushListener::Listen()
{
    const sigset_t set = FlushSignalSet();
    while (!stop_) {
        // No time limit: the destructor ends the wait with the same signal,
        // which stays pending until taken should it come first.
        if (sigwaitinfo(&set, nullptr) != kFlushSignal || stop_)
            continue;
        std::lock_guard lock(mutex_);
        if (queue_ != nullptr)
            queue_->Flush();
        else
            pending_ = true;
    }
}

}  // namespace mailagent::host
