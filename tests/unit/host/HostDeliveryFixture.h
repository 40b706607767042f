// The delivery tests' peer and fixture: aiosmtpd on 127.0.0.1 recording
// what it takes, and mailhost run with its own settings folder and log.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "MailHostRun.h"
#include "TestSupport.h"

namespace mailagent::host::testing {

namespace fs = std::filesystem;

constexpr const char* kUser = "agent-user";
constexpr const char* kPassword = "pa55-w0rd";
constexpr auto kStartLimit = std::chrono::seconds(15);

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline int FreePort()
{
    return mailagent::test::FreeLoopbackPort();
}

// aiosmtpd with AUTH, recording every message in `outDir`; stopped on destruction.
class SmtpPeer {
public:
    // Starts the server and blocks until it reports its port, for at most kStartLimit. A failed
    // start does not throw: Port() then returns 0, which a test can check before it goes on.
    SmtpPeer(const fs::path& outDir, int port, const std::string& host = "127.0.0.1",
             const std::string& refusedRecipient = "")
        : outDir_(outDir)
    {
        fs::create_directories(outDir);
        int out[2];
        // Close-on-exec keeps both pipe ends out of the server; the copy that dup2 makes as its
        // stdout does not carry the flag and survives.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        const std::string script = std::string(MAILAGENT_FIXTURES_DIR) + "/aiosmtpd_server.py";
        const std::string portText = std::to_string(port);
        const std::string auth = std::string(kUser) + ":" + kPassword;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (!refusedRecipient.empty())
                execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--host", host.c_str(), "--port",
                      portText.c_str(), "--out-dir", outDir.c_str(), "--auth", auth.c_str(), "--record-session",
                      "--refuse-rcpt", refusedRecipient.c_str(), nullptr);
            execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--host", host.c_str(), "--port",
                  portText.c_str(), "--out-dir", outDir.c_str(), "--auth", auth.c_str(), "--record-session",
                  nullptr);
            // Reached only when exec has failed. _exit ends the child at once, without running the
            // test process's exit handlers in it.
            _exit(127);
        }
        // The parent's write end has to go first: while it is open, a server that dies early never
        // shows as end of file and the wait lasts the full 15 seconds.
        close(out[1]);
        port_ = ReadReadyPort(out[0]);
        close(out[0]);
    }
    ~SmtpPeer()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        // 100 polls, 50 ms apart, give the server about 5 seconds to end on SIGTERM.
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A copy would stop the same process a second time.
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    int Port() const { return port_; }

    struct Kept {
        nlohmann::json envelope;
        std::string data;
    };
    // Pairs each .json file with the .data file of the same stem. The order is that of the
    // directory, which is unspecified, so tests must not take it for the order of arrival.
    // Malformed JSON makes parse throw.
    std::vector<Kept> Messages() const
    {
        std::vector<Kept> kept;
        for (const auto& entry : fs::directory_iterator(outDir_)) {
            if (entry.path().extension() != ".json")
                continue;
            fs::path data = entry.path();
            data.replace_extension(".data");
            kept.push_back({nlohmann::json::parse(ReadFile(entry.path())), ReadFile(data)});
        }
        return kept;
    }

private:
    // Collects output up to the first newline, since a line may arrive in pieces. "READY 8025"
    // gives 8025; text that starts otherwise gives 0, as does silence until the deadline.
    static int ReadReadyPort(int fd)
    {
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd, POLLIN, 0};
            // Waits 100 ms at a time, so the deadline is looked at again even when the server says
            // nothing.
            if (poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        return said.starts_with("READY ") ? std::atoi(said.c_str() + 6) : 0;
    }

    fs::path outDir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

class HostDeliveryTest : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "",
                  std::chrono::seconds limit = std::chrono::seconds(120))
    {
        // The log option goes ahead of the caller's arguments, and Log() reads the same file back.
        std::vector<std::string> withLog{"--log", (home_ / "mailagent.log").string()};
        withLog.insert(withLog.end(), args.begin(), args.end());
        RunResult result = RunMailHost(withLog, home_.string(), stdinText, limit);
        EXPECT_FALSE(result.timedOut) << "mailhost hung";
        return result;
    }

    // Everything through `mailhost settings`, as a user would.
    void Configure(int port, int authType, const std::string& server = "127.0.0.1")
    {
        const std::vector<std::pair<std::string, std::string>> values{
            {"Use Send Mailer", "true"},     {"Server Name", server},
            {"Server Port", std::to_string(port)}, {"Send Mail From", "Sender <sender@example.test>"},
            {"Authentication Type", std::to_string(authType)}, {"User Name", kUser}};
        // ASSERT returns from Configure alone: after a failed setting the calling test is marked
        // as failed but runs on.
        for (const auto& [name, value] : values)
            ASSERT_EQ(Run({"settings", "set", name, value}).exitCode, 0) << name;
        // The password goes in through standard input, not as an argument like the other values.
        ASSERT_EQ(Run({"settings", "set", "Password"}, std::string(kPassword) + "\n").exitCode, 0);
    }

    std::string Log() const { return ReadFile(home_ / "mailagent.log"); }

    mailagent::test::TemporaryDirectory scratch_{"mailagent-delivery"};
    // Has to stay below scratch_, which it refers into: members are initialised in the order of
    // their declaration.
    const fs::path& home_ = scratch_.Path();
};

}  // namespace mailagent::host::testing
