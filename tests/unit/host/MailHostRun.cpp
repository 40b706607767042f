/*
 * Forks and executes mailhost with its three standard streams on pipes, feeds it the input text,
 * then gathers both outputs in one poll loop until they close or the limit runs out. The parent
 * drops its copies of the child's pipe ends first, since end of file comes only when the last copy
 * is closed.
 */
#include "MailHostRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mailagent::host::testing {

std::string MailHostPath()
{
    return std::string(MAILAGENT_BIN_DIR) + "/mailhost";
}

RunResult RunMailHost(const std::vector<std::string>& args, const std::string& configHome,
                      const std::string& stdinText, std::chrono::seconds limit)
{
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    const std::string program = MailHostPath();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the copies, so just these three pipe ends survive into
        // mailhost.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        setenv("XDG_STATE_HOME", configHome.c_str(), 1);
        execv(program.c_str(), argv.data());
        // _exit skips exit handlers and buffered output inherited from the test process; 127 is
        // also what a shell reports for a command it cannot find.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // Without this, a child that exits before reading its input could end the test process on the
    // write.
    signal(SIGPIPE, SIG_IGN);
    if (!stdinText.empty())
        [[maybe_unused]] auto written = write(in[1], stdinText.data(), stdinText.size());
    close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // Counted from one fixed deadline, so steady output cannot stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can come without POLLIN, so any event leads to read; its 0 closes the
            // pipe, and poll skips a negative descriptor.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace mailagent::host::testing
