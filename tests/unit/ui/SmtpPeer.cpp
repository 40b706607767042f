/*
 * Runs a Python SMTP server as a child process and collects what it received from disk. The
 * constructor forks the child with its standard output on a pipe, then blocks until a line with
 * the chosen port arrives, the pipe ends or the time limit passes. The destructor stops and reaps
 * the child. Messages() does not talk to the child; it pairs up the files found in the output
 * folder.
 */
#include "SmtpPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace mailagent::test {
namespace {

namespace fs = std::filesystem;

// Python and aiosmtpd start in well under a second; a loaded CI machine
// gets ten.
constexpr std::chrono::seconds kStartLimit{10};
constexpr std::chrono::milliseconds kStopPoll{50};
// With 50 ms between polls, the child gets about five seconds to end after SIGTERM before SIGKILL.
constexpr int kStopPolls = 100;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

int ReadReadyPort(int fd)
{
    // Text is gathered across reads because a pipe may deliver the line in pieces. "READY 40123\n"
    // gives 40123: six characters are skipped and atoi stops at the newline.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // End of file means the child closed its output, as when it exits early, so the wait ends
        // before the deadline.
        if (n <= 0) {
            break;
        }
        said.append(buffer, static_cast<std::size_t>(n));
    }
    return said.starts_with("READY ") ? std::atoi(said.c_str() + 6) : 0;
}

}  // namespace

SmtpPeer::SmtpPeer(const fs::path& outDir) : outDir_(outDir)
{
    fs::create_directories(outDir);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    const std::string script = std::string(MAILAGENT_FIXTURES_DIR) + "/aiosmtpd_server.py";
    pid_ = fork();
    if (pid_ == 0) {
        // The copy made by dup2 does not inherit O_CLOEXEC, so standard output survives the exec
        // while both pipe ends close.
        dup2(out[1], STDOUT_FILENO);
        execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--host", "127.0.0.1",
              "--port", "0", "--out-dir", outDir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its write end before reading, or a dead child would never show as end
    // of file.
    close(out[1]);
    if (pid_ > 0) {
        port_ = ReadReadyPort(out[0]);
    }
    close(out[0]);
}

SmtpPeer::~SmtpPeer()
{
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    for (int i = 0; i < kStopPolls; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) != 0) {
            return;  // reaped: the id may already belong to another process
        }
        std::this_thread::sleep_for(kStopPoll);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::vector<SmtpPeer::Message> SmtpPeer::Messages() const
{
    std::vector<Message> messages;
    // Directory iteration has no defined order, so messages need not come in order of arrival.
    for (const fs::directory_entry& entry : fs::directory_iterator(outDir_)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        fs::path data = entry.path();
        data.replace_extension(".data");
        messages.push_back({ReadFile(entry.path()), ReadFile(data)});
    }
    return messages;
}

}  // namespace mailagent::test
