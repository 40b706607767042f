/*
 * Runs a command under the shell with both outputs on pipes and returns the first line it prints.
 * RunPasswordCommand opens the pipes, lets Start spawn the child, closes its own write ends, has
 * Drain collect both outputs and then has Reap fetch the exit status. If either wait runs out, the
 * child's process group is killed and Reap is called to collect it. The secret is filled in only
 * after a normal exit with status 0, and `ok` is set only when that secret is not empty.
 */
#include "PasswordCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "Registry.h"

extern char** environ;

namespace mailagent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kShell = "/bin/sh";
// How long a killed command gets to be reaped.
constexpr std::chrono::seconds kReapLimit{2};

// An end is -1 when closed, so Close may be called again or on a pipe that never opened. There is
// no destructor: each way out of RunPasswordCommand has to close what is open.
struct Pipe {
    int read = -1;
    int write = -1;
    bool Open()
    {
        int fds[2];
        // Close-on-exec keeps these descriptors out of the command; the copies that dup2 makes in
        // Start lose that flag and stay open.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void Close()
    {
        for (int* fd : {&read, &write}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
};

pid_t Start(const std::string& command, Pipe& out, Pipe& err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a kill at the limit reaches what it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // Group 0 means a new group numbered as the child's pid, which is what lets the caller signal
    // it as -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, so that signals blocked in the calling thread are not blocked in the command.
    posix_spawnattr_setsigmask(&attributes, &none);
    std::string shell = kShell;
    std::string flag = "-c";
    std::string text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, kShell, &actions, &attributes, argv, environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reads both pipes until they close or `deadline`; false at the deadline.
bool Drain(Pipe& out, Pipe& err, std::string& output, std::string& errors, Clock::time_point deadline)
{
    while (out.read >= 0 || err.read >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        // Both pipes are watched together: a command filling one while only the other is read
        // would block. An end already closed is -1, which poll ignores.
        std::array<pollfd, 2> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0)
            return false;
        for (auto [fd, text] : {std::pair{&out.read, &output}, std::pair{&err.read, &errors}}) {
            const pollfd& polled = fd == &out.read ? fds[0] : fds[1];
            if (*fd < 0 || polled.revents == 0)
                continue;
            char buffer[4096];
            // One read for each time poll reports the pipe. Past kMaxCommandOutput the octets are
            // still read but dropped, which keeps the command from stalling on a full pipe.
            const ssize_t got = ::read(*fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(*fd);
                *fd = -1;
            } else if (text->size() < kMaxCommandOutput) {
                text->append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    return true;
}

// Waits for the command's end as an event (its pidfd becomes readable)
// until `deadline`; false when it has not ended by then.
bool Reap(pid_t pid, Clock::time_point deadline, int& status)
{
    const int watched = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // Asked before each wait, so a command that has already ended is collected even when
        // `deadline` has passed.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0 || watched < 0) {
            if (watched >= 0)
                ::close(watched);
            return done == pid;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ended{watched, POLLIN, 0};
        if (left.count() <= 0 || (::poll(&ended, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
            ::close(watched);
            return false;
        }
    }
}

std::string FirstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

CommandSecret RunPasswordCommand(const std::string& command, std::chrono::milliseconds limit)
{
    CommandSecret result;
    Pipe out;
    Pipe err;
    if (!out.Open() || !err.Open()) {
        out.Close();
        err.Close();
        result.problem = "the password command could not be started (no pipe)";
        return result;
    }
    const pid_t pid = Start(command, out, err);
    ::close(out.write);
    ::close(err.write);
    // With a write end still open here the reads would never see the end of the output; -1 keeps
    // Close from closing the same number twice.
    out.write = err.write = -1;
    if (pid < 0) {
        out.Close();
        err.Close();
        result.problem = "the password command could not be started";
        return result;
    }
    std::string output;
    const bool finished = Drain(out, err, output, result.errors, Clock::now() + limit);
    out.Close();
    err.Close();
    int status = 0;
    if (!finished || !Reap(pid, Clock::now() + (finished ? limit : std::chrono::milliseconds(0)), status)) {
        ::kill(-pid, SIGKILL);
        // The killed child still has to be collected, or it would stay a zombie.
        Reap(pid, Clock::now() + kReapLimit, status);
        result.problem = "the password command did not finish within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                         " s and was stopped";
        return result;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.problem = WIFEXITED(status)
                             ? "the password command failed with exit status " + std::to_string(WEXITSTATUS(status))
                             : "the password command was ended by signal " + std::to_string(WTERMSIG(status));
        const std::string reason = FirstLine(result.errors);
        if (!reason.empty())
            result.problem += ": " + PrintableLogText(reason.substr(0, 200));
        return result;
    }
    result.secret = FirstLine(output);
    if (result.secret.empty()) {
        result.problem = "the password command printed nothing";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace mailagent
