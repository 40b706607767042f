#include "QueueRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FileDescriptor.h"

extern char** environ;

namespace mailagent::host {

namespace {

constexpr const char* kLockName = "/runner.lock";
constexpr const char* kDeliveryLockName = "/queue.db.lock";
constexpr const char* kRequestsName = "/runner.requests";
constexpr mode_t kPrivateFile = 0600;
// Where the runner keeps its lock once it has let go of everything else.
constexpr int kRunnerLockFd = 3;

// O_NOFOLLOW makes the call fail when the file name is a symbolic link. O_CLOEXEC keeps the
// descriptor, and the lock that hangs on it, out of the flush that the runner starts. A missing
// file is created, a missing folder is not.
int OpenPrivate(const std::string& path, int flags)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int Flock(int fd, int operation)
{
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// The number of requests ever made; 0 when the file cannot be read.
std::uint64_t ReadRequests(const std::string& folder)
{
    FileDescriptor file(OpenPrivate(folder + kRequestsName, O_RDONLY));
    std::uint64_t count = 0;
    if (!file.Valid() || Flock(file.Get(), LOCK_SH) != 0)
        return 0;
    // The count is stored as eight raw bytes. A file just created is shorter and reads as 0.
    if (::pread(file.Get(), &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
        return 0;
    return count;
}

bool AddRequest(const std::string& folder, std::string& error)
{
    FileDescriptor file(OpenPrivate(folder + kRequestsName, O_RDWR));
    std::uint64_t count = 0;
    // The exclusive lock covers the read, the addition and the write; otherwise two callers could
    // both turn 7 into 8 and one request would be lost.
    if (!file.Valid() || Flock(file.Get(), LOCK_EX) != 0) {
        error = folder + kRequestsName + ": " + std::strerror(errno);
        return false;
    }
    if (::pread(file.Get(), &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count))
        count = 0;
    ++count;
    if (::pwrite(file.Get(), &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) {
        error = folder + kRequestsName + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The lock's descriptor when it was free, else invalid.
int TryLock(const std::string& folder)
{
    const int fd = OpenPrivate(folder + kLockName, O_RDWR);
    if (fd < 0)
        return -1;
    if (Flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs one flush to its end; its exit status does not matter here, as what
// it left queued waits for the next request or the user's timer.
void RunFlush(const RunnerCommand& command)
{
    std::vector<std::string> args{command.program};
    args.insert(args.end(), command.flush.begin(), command.flush.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The flush gets standard input, output and error only, whatever it
    // might find open.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0)
        return;
    pid_t pid = -1;
    const bool started = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
                         ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The copies made by dup2 do not carry O_CLOEXEC, so the flush started later inherits them. When
// the output file cannot be opened, output goes to /dev/null.
void RedirectStandardFiles(const RunnerCommand& command)
{
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    const int out = OpenPrivate(command.output, O_WRONLY | O_APPEND);
    const int target = out >= 0 ? out : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target >= 0) {
        ::dup2(target, STDOUT_FILENO);
        ::dup2(target, STDERR_FILENO);
        ::close(target);
    }
}

// The runner's process group, for whoever must stop it (its flush is in
// the same group).
void NoteRunner(int lock)
{
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Only a note: a runner that cannot write it still runs.
    if (::ftruncate(lock, 0) != 0)
        return;
    // The file was emptied just above, so a shorter number leaves no digits of an earlier, longer
    // one behind.
    if (::pwrite(lock, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return;
}

[[noreturn]] void RunnerLoop(const std::string& folder, const RunnerCommand& command, int lock)
{
    FileDescriptor held(lock);
    NoteRunner(lock);
    for (;;) {
        // Read before the flush, so that a request counted while it runs shows as a difference: 4
        // before and 5 after means one more flush, with the lock still held.
        const std::uint64_t before = ReadRequests(folder);
        RunFlush(command);
        const std::uint64_t after = ReadRequests(folder);
        if (after != before)
            continue;
        // The lock goes before the last look. A request counted by then is seen here, and one
        // counted later tries a lock this runner no longer holds. Looking first would leave a gap
        // in which a caller finds the lock taken and nobody reads its request.
        held.Reset();
        if (ReadRequests(folder) == after)
            break;
        // A request came in around the release, so the runner tries to take the lock back and go
        // round again.
        held.Reset(TryLock(folder));
        if (!held.Valid())
            break;  // the caller that took it flushes
        NoteRunner(held.Get());
    }
    // Skips the exit handlers and stream buffers copied from the caller by fork, which must not
    // run or be written a second time.
    std::_Exit(0);
}

// Keeps only standard input, output and error and the lock (as
// kRunnerLockFd, closed on exec): a caller's pipe or socket held open would
// keep its reader waiting for as long as the runner runs.
int LetGoOfTheCallersFiles(int lock)
{
    if (lock != kRunnerLockFd) {
        if (::dup2(lock, kRunnerLockFd) < 0)
            return -1;
        ::fcntl(kRunnerLockFd, F_SETFD, FD_CLOEXEC);
    }
    ::close_range(kRunnerLockFd + 1, ~0U, 0);
    return kRunnerLockFd;
}

// Forks twice so that the runner is no child of the caller, which may wait
// for its children (a mail program waits for its sendmail), and holds none of
// its terminal or pipes. The runner leads its own process group, which its
// flush joins, so that the id in the lock file stops both.
bool StartRunner(const std::string& folder, const RunnerCommand& command, int lock, std::string& error)
{
    const pid_t middle = ::fork();
    if (middle < 0) {
        error = std::string("cannot start the queue runner: ") + std::strerror(errno);
        return false;
    }
    if (middle == 0) {
        ::setsid();
        const pid_t runner = ::fork();
        if (runner == 0) {
            const int kept = LetGoOfTheCallersFiles(lock);
            ::setpgid(0, 0);
            RedirectStandardFiles(command);
            if (kept < 0)
                std::_Exit(EXIT_FAILURE);
            RunnerLoop(folder, command, kept);
        }
        std::_Exit(runner < 0 ? EXIT_FAILURE : EXIT_SUCCESS);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != EXIT_SUCCESS) {
        error = "cannot start the queue runner";
        return false;
    }
    return true;
}

}  // namespace

std::string QueueFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/mailagent";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return {};
    return std::string(home) + "/.local/state/mailagent";
}

DeliveryHold::DeliveryHold(const std::string& folder)
{
    fd_ = OpenPrivate(folder + kDeliveryLockName, O_RDWR);
    // Does not wait: while another process holds the lock exclusively, the object goes on without
    // it and Held is false.
    if (fd_ >= 0 && Flock(fd_, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

DeliveryHold::~DeliveryHold()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RequestQueueRun(const std::string& folder, const RunnerCommand& command, std::string& error)
{
    if (!AddRequest(folder, error))
        return false;
    FileDescriptor lock(OpenPrivate(folder + kLockName, O_RDWR));
    if (!lock.Valid()) {
        error = folder + kLockName + ": " + std::strerror(errno);
        return false;
    }
    if (Flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return true;  // a runner holds the queue and will see the request
        error = folder + kLockName + ": " + std::strerror(errno);
        return false;
    }
    // The caller's copy of the descriptor closes on return. The runner's copy keeps the lock; if
    // no runner was started, the lock falls free for the next caller.
    return StartRunner(folder, command, lock.Get(), error);
}

}  // namespace mailagent::host
