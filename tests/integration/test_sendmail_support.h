// The fixture of the `mailhost sendmail` tests: each test has its own
// settings, queue and home, an aiosmtpd peer on loopback, and the detached
// queue runner waited for, and stopped if it lingers.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "test_smtp_peers.h"

namespace mailagent::sendmail_test {


using namespace std::chrono_literals;

inline constexpr auto kRunLimit = 60s;
// Long enough for one retry, a minute after the first attempt.
inline constexpr auto kDeliveryLimit = 120s;

// What the agent sends for a message text handed in as it is: CR LF line
// ends, dots stuffed, the end-of-data line.
inline std::string AsSent(const std::string& text)
{
    std::string out;
    bool lineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (lineStart && c == '.')
            out.push_back('.');
        if (c == '\n' && (i == 0 || text[i - 1] != '\r'))
            out.push_back('\r');
        out.push_back(c);
        lineStart = c == '\n';
    }
    if (!out.ends_with("\r\n"))
        out += "\r\n";
    return out + ".\r\n";
}

inline std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The received text without the Date and Message-ID lines the agent adds.
inline std::string WithoutAddedLines(const std::string& data)
{
    return std::regex_replace(data, std::regex("(Date|Message-ID): [^\r\n]*\r\n"), "");
}

class SendmailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* dir : {"/config", "/state", "/home", "/runs"})
            std::filesystem::create_directories(scratch_.Path() + dir);
        environment_ = {"XDG_CONFIG_HOME=" + scratch_.Path() + "/config",
                        "XDG_STATE_HOME=" + scratch_.Path() + "/state", "HOME=" + scratch_.Path() + "/home",
                        "EMAIL=", "GIT_CONFIG_NOSYSTEM=1"};
    }

    void TearDown() override { StopRunner(); }

    std::string Mailhost() const { return std::string(MAILAGENT_BIN_DIR) + "/mailhost"; }
    std::string Folder() const { return scratch_.Path() + "/state/mailagent"; }

    test::ProgramRun Run(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::string& name = "run", std::chrono::milliseconds limit = kRunLimit)
    {
        const std::string dir = scratch_.Path() + "/runs/" + name;
        std::filesystem::create_directories(dir);
        return test::RunCapturing(argv, environment_, input, dir, limit);
    }

    test::ProgramRun Sendmail(const std::vector<std::string>& args, const std::string& input,
                              const std::string& name = "sendmail")
    {
        std::vector<std::string> argv{Mailhost(), "sendmail"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, input, name);
    }

    void Configure(std::uint16_t port)
    {
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"Use Send Mailer", "true"},
                 {"Server Name", "127.0.0.1"},
                 {"Server Port", std::to_string(port)},
                 {"Send Mail From", "agent@example.org"}}) {
            const test::ProgramRun run = Run({Mailhost(), "settings", "set", name, value});
            ASSERT_TRUE(run.exited && run.status == 0) << name << ": " << run.err;
        }
    }

    void StartServer(std::uint16_t port = 0)
    {
        test::AiosmtpdOptions options;
        options.port = port;
        peer_ = std::make_unique<test::AiosmtpdPeer>(scratch_.Path() + "/mail", options);
        ASSERT_TRUE(peer_->Error().empty()) << peer_->Error();
    }

    template <typename Condition>
    static bool WaitFor(Condition condition, std::chrono::seconds limit = kDeliveryLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Waits until the server holds `count` messages.
    bool WaitForMessages(int count)
    {
        return WaitFor([&] { return !peer_->Data(count).empty(); });
    }

    bool RunnerIdle() const
    {
        const std::string lock = Folder() + "/runner.lock";
        if (!std::filesystem::exists(lock))
            return true;
        return std::system(("flock -n '" + lock + "' true").c_str()) == 0;
    }

    bool WaitForRunnerIdle(std::chrono::seconds limit = 60s) const
    {
        return WaitFor([&] { return RunnerIdle(); }, limit);
    }

    // Nothing queued, and after a flush nothing sent.
    void ExpectNothingQueuedOrSent()
    {
        const test::ProgramRun queue = Run({Mailhost(), "--quiet", "queue", "--json"});
        EXPECT_TRUE(queue.exited && queue.status == 0) << queue.err;
        EXPECT_EQ(queue.out, "[]\n") << "nothing was queued";
        const test::ProgramRun flush = Run({Mailhost(), "flush"});
        EXPECT_TRUE(flush.exited && flush.status == 0) << flush.out << flush.err;
        EXPECT_TRUE(WaitForRunnerIdle());
        EXPECT_TRUE(peer_->Data(1).empty()) << "nothing was sent";
    }

    // A runner still holding the queue is stopped with its flush: they
    // share the process group whose id the lock file names.
    void StopRunner()
    {
        if (WaitForRunnerIdle(10s))
            return;
        const std::string pid = test::ReadFile(Folder() + "/runner.lock");
        if (!pid.empty())
            ::kill(-static_cast<pid_t>(std::stol(pid)), SIGKILL);
        ADD_FAILURE() << "the queue runner did not end by itself";
    }

    // Parses `data` with Python's email package (policy default); prints
    // "defects N", then one line per requested header, then the parts.
    std::string Parse(const std::string& data)
    {
        const std::string file = scratch_.Path() + "/parse.eml";
        std::ofstream(file, std::ios::binary) << data.substr(0, data.size() - 3);  // without ".\r\n"
        const std::string script =
            "import sys, email, email.policy, email.utils\n"
            "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
            "print('defects', len(m.defects) + sum(len(p.defects) for p in m.walk()))\n"
            "print('date', email.utils.parsedate_to_datetime(m['Date']).isoformat() if m['Date'] else None)\n"
            "print('message-id', m['Message-ID'])\n"
            "print('bcc', m['Bcc'])\n"
            "for p in m.walk():\n"
            "    print('part', p.get_content_type(), p.get_filename() or '', len(p.get_payload(decode=True) or b''))\n";
        const test::ProgramRun run = Run({"/usr/bin/python3", "-c", script, file}, {}, "python");
        EXPECT_TRUE(run.exited && run.status == 0) << run.err;
        return run.out;
    }

    // A sendmail run while another program holds an exclusive lock on the
    // database `path`; `held` false when the lock was never taken.
    test::ProgramRun SendmailWhileLocked(const std::string& path, bool& held,
                                         const std::string& message = "Subject: x\n\nbody\n")
    {
        const std::string locked = scratch_.Path() + "/locked", release = scratch_.Path() + "/release";
        std::filesystem::remove(locked);
        std::filesystem::remove(release);
        // Lets go when told, at the latest after 120 s.
        std::thread holder([&] {
            Run({"/usr/bin/python3", "-c",
                 "import os, sqlite3, sys, time\n"
                 "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                 "c.execute('BEGIN EXCLUSIVE')\n"
                 "c.execute('SELECT count(*) FROM sqlite_master').fetchall()\n"
                 "open(sys.argv[2], 'w').close()\n"
                 "end = time.time() + 120\n"
                 "while not os.path.exists(sys.argv[3]) and time.time() < end:\n"
                 "    time.sleep(0.05)\n"
                 "c.execute('ROLLBACK')\n",
                 path, locked, release},
                {}, "holder", 150s);
        });
        held = WaitFor([&] { return std::filesystem::exists(locked); }, 20s);
        const test::ProgramRun run =
            held ? Sendmail({"bob@example.net"}, message) : test::ProgramRun{};
        std::ofstream(release).flush();
        holder.join();
        return run;
    }

    test::ScratchDir scratch_;
    std::vector<std::string> environment_;
    std::unique_ptr<test::AiosmtpdPeer> peer_;
};

}  // namespace mailagent::sendmail_test
