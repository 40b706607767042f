// `mailhost sendmail` against input meant to hurt it: a message far over the
// size limit or holding NUL bytes, a caller's descriptors, a loose umask,
// addresses that would inject or vanish, Resent- fields and a log path.
// Each refusal also shows that nothing was queued or sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>

#include "test_sendmail_support.h"

namespace mailagent {
namespace {

using namespace sendmail_test;
using namespace std::chrono_literals;

class SendmailHardeningTest : public SendmailTest {
protected:
    void SetSetting(const std::string& name, const std::string& value)
    {
        const test::ProgramRun run = Run({Mailhost(), "settings", "set", name, value});
        ASSERT_TRUE(run.exited && run.status == 0) << name << ": " << run.err;
    }
};

TEST_F(SendmailHardeningTest, InputThatCannotBeSentIsRefusedAsSoonAsItIsRead)
{
    StartServer();
    Configure(peer_->Port());
    SetSetting("Maximum Message Size", "100000");
    std::string overLimit = "Subject: big\n\n";
    while (overLimit.size() <= 300000)
        overLimit += std::string(76, 'x') + "\n";
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"NUL in the header", std::string("Subject: s\0x\n\nbody\n", 19), "line 1 holds a NUL byte"},
        {"NUL in the body", std::string("Subject: s\n\nbo\0dy\n", 18), "line 3 holds a NUL byte"},
        {"zeros", std::string(4 * 1024 * 1024, '\0'), "line 1 holds a NUL byte"},
        {"over the limit", overLimit,
         "the message is larger than the \"Maximum Message Size\" of 100000 octets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProgramRun run = Sendmail({"bob@example.net"}, c.input);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 65) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    ExpectNothingQueuedOrSent();
}

TEST_F(SendmailHardeningTest, AMessageOfManyPiecesArrivesWholeAndWithoutALimitAnySizeIsTaken)
{
    StartServer();
    Configure(peer_->Port());
    SetSetting("Maximum Message Size", "0");
    std::string message = "From: ann@example.org\nTo: bob@example.net\nSubject: Large\n\n";
    for (int line = 0; message.size() < 3 * 1024 * 1024; ++line)
        message += (line % 500 == 0 ? "." : "") + std::to_string(line) + std::string(70, 'y') + "\n";
    const test::ProgramRun run = Sendmail({"-i", "bob@example.net"}, message);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    ASSERT_TRUE(WaitForMessages(1)) << test::ReadFile(Folder() + "/sendmail.log");
    EXPECT_TRUE(WithoutAddedLines(peer_->Data(1)) == AsSent(message)) << "the message arrived as it was read";
}

// A caller such as PHP's mail() or a web server may hold a pipe or a socket
// when it calls sendmail: the runner left behind must not keep it open. The
// relay answers nothing, so the runner's flush stays for its whole time
// limit unless stopped through the group its lock file names.
TEST_F(SendmailHardeningTest, TheRunnerKeepsNoneOfTheCallersDescriptorsAndLeadsTheGroupOfItsFlush)
{
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Configure(ntohs(address.sin_port));

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The write end on descriptor 3 of sendmail, as `3>&1` would leave it.
    const int inherited = ::fcntl(ends[1], F_DUPFD, 3);
    ASSERT_GE(inherited, 3);
    ::close(ends[1]);
    const test::ProgramRun run = Sendmail({"bob@example.net"}, "Subject: held\n\nbody\n");
    ::close(inherited);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;

    pollfd reader{ends[0], POLLIN, 0};
    ASSERT_EQ(::poll(&reader, 1, 5000), 1) << "the reader still waits for end of file";
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), 0) << "end of file";
    ::close(ends[0]);

    // The flush has the delivery lock while it waits for the greeting.
    const std::string deliveryLock = Folder() + "/queue.db.lock";
    const auto lockFree = [](const std::string& path) {
        return std::system(("flock -n '" + path + "' true").c_str()) == 0;
    };
    ASSERT_TRUE(WaitFor([&] { return !lockFree(deliveryLock); }, 30s)) << "the flush never started";
    const std::string pid = test::ReadFile(Folder() + "/runner.lock");
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(::kill(-static_cast<pid_t>(std::stol(pid)), SIGKILL), 0) << "the lock file names a process group";
    EXPECT_TRUE(WaitForRunnerIdle(10s));
    EXPECT_TRUE(WaitFor([&] { return lockFree(deliveryLock); }, 10s)) << "the flush was stopped with the runner";
    ::close(silent);
}

// On a fresh home every folder sendmail makes is the user's alone, whatever
// the umask; the queue and the log are 0600.
TEST_F(SendmailHardeningTest, EveryFolderItMakesIs0700WhateverTheUmask)
{
    StartServer();
    Configure(peer_->Port());
    for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const std::string home = scratch_.Path() + "/home" + std::to_string(mask);
        std::filesystem::create_directories(home);
        const std::vector<std::string> saved = environment_;
        for (std::string& variable : environment_) {
            if (variable.starts_with("HOME="))
                variable = "HOME=" + home;
            else if (variable.starts_with("XDG_STATE_HOME="))
                variable = "XDG_STATE_HOME=";
        }
        const mode_t before = ::umask(mask);
        const test::ProgramRun run = Sendmail({"bob@example.net"}, "Subject: umask\n\nbody\n");
        ::umask(before);
        environment_ = saved;
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const char* folder : {"/.local", "/.local/state", "/.local/state/mailagent"}) {
            struct stat info {};
            ASSERT_EQ(::stat((home + folder).c_str(), &info), 0) << folder;
            EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
        }
        for (const char* file : {"/queue.db", "/sendmail.log"}) {
            struct stat info {};
            ASSERT_EQ(::stat((home + "/.local/state/mailagent" + file).c_str(), &info), 0) << file;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
        }
        const std::string lock = home + "/.local/state/mailagent/runner.lock";
        EXPECT_TRUE(WaitFor([&] { return std::system(("flock -n '" + lock + "' true").c_str()) == 0; }, 60s));
    }
    ASSERT_TRUE(WaitForMessages(4));
}

// The log holds recipients, subjects and server replies: it is the user's
// alone under any umask, and a link planted in its place is not followed.
TEST_F(SendmailHardeningTest, ALogFileIsMade0600AndALinkInItsPlaceIsRefused)
{
    StartServer();
    Configure(peer_->Port());
    const std::string target = scratch_.Path() + "/target";
    std::ofstream(target) << "kept\n";
    ::chmod(target.c_str(), 0644);
    struct Case {
        const char* name;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {"sendmail", {"sendmail", "bob@example.net"}},
        {"queue", {"queue"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = scratch_.Path() + "/" + c.name + ".log";
        std::vector<std::string> argv{Mailhost(), "--log", log};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        const mode_t before = ::umask(0);
        const test::ProgramRun made = Run(argv, "Subject: log\n\nbody\n");
        ::umask(before);
        EXPECT_TRUE(made.exited && made.status == 0) << made.err;
        struct stat info {};
        ASSERT_EQ(::stat(log.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        // The runner's flush logs there too: it has done so before the link comes.
        ASSERT_TRUE(WaitForRunnerIdle());

        std::filesystem::remove(log);
        std::filesystem::create_symlink(target, log);
        const test::ProgramRun linked = Run(argv, "Subject: log\n\nbody\n");
        EXPECT_TRUE(linked.exited && linked.status != 0) << linked.err;
        EXPECT_NE(linked.err.find("cannot be opened for appending"), std::string::npos) << linked.err;
        EXPECT_EQ(test::ReadFile(target), "kept\n");
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u) << "the link's target is left as it was";
    }
    EXPECT_FALSE(peer_->Data(1).empty());
    EXPECT_TRUE(peer_->Data(2).empty()) << "the run refused for its log queued nothing";
}

// A quoted local part is the local part, sent quoted; commas inside quotes
// and encoded words separate nothing; what would add parameters, is too long
// or names no address is refused with the reason (64 for an argument, 65 for
// a header field) and never queued.
TEST_F(SendmailHardeningTest, AddressesAreReadByRfc5322AndCheckedBeforeTheyAreQueued)
{
    StartServer();
    Configure(peer_->Port());
    const test::ProgramRun quoted = Sendmail({"\"john doe\"@example.net"}, "Subject: quoted\n\nbody\n");
    ASSERT_TRUE(quoted.exited && quoted.status == 0) << quoted.err;
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_NE(peer_->Envelope(1).find("\"rcpt_tos\": [\"\\\"john doe\\\"@example.net\"]"), std::string::npos)
        << peer_->Envelope(1);
    ASSERT_TRUE(WaitForRunnerIdle());
    const test::ProgramRun header = Sendmail(
        {"-t"}, "To: \"jo,hn\"@example.net, =?utf-8?Q?a,b?= <x@example.net>\nSubject: commas\n\nbody\n");
    ASSERT_TRUE(header.exited && header.status == 0) << header.err;
    ASSERT_TRUE(WaitForMessages(2));
    EXPECT_NE(peer_->Envelope(2).find("\"rcpt_tos\": [\"\\\"jo,hn\\\"@example.net\", \"x@example.net\"]"),
              std::string::npos)
        << peer_->Envelope(2);

    const std::string longLocal(100000, 'l');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"-f with a parameter", {"-f", "<a@x.test SIZE=1>", "bob@example.net"}, "Subject: s\n\nb\n", 64,
         "the sender \"a@x.test SIZE=1\" cannot be used: it holds a space outside quotes"},
        {"recipient with parameters", {"<a@x.test NOTIFY=NEVER ORCPT=rfc822;boss@x.test>"}, "Subject: s\n\nb\n", 64,
         "cannot be used: it holds a space outside quotes"},
        {"100,000-octet local part", {longLocal + "@x.test"}, "Subject: s\n\nb\n", 64,
         "cannot be used: its local part is longer than 64 octets"},
        {"closing bracket", {"a@x.test>"}, "Subject: s\n\nb\n", 64,
         "the address \"a@x.test>\" cannot be used: it holds an angle bracket"},
        {"closing bracket in To", {"-t"}, "To: a@x.test>\nSubject: s\n\nb\n", 65,
         "the address \"a@x.test>\" cannot be used: it holds an angle bracket"},
        {"65-octet local part in Cc", {"-t"}, "To: b@x.test\nCc: " + std::string(65, 'l') + "@x.test\n\nb\n", 65,
         "cannot be used: its local part is longer than 64 octets"},
        {"a name alone in To", {"-t"}, "To: Just A Name\nSubject: s\n\nb\n", 65, "\"Just A Name\" is no address"},
        {"empty brackets in Bcc", {"-t"}, "To: b@x.test\nBcc: Eve <>\n\nb\n", 65, "\"Eve <>\" names no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProgramRun run = Sendmail(c.args, c.input);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    const test::ProgramRun queue = Run({Mailhost(), "--quiet", "queue", "--json"});
    EXPECT_EQ(queue.out, "[]\n") << "nothing refused was queued";
    EXPECT_TRUE(WaitForRunnerIdle());
    EXPECT_TRUE(peer_->Data(3).empty()) << "nothing refused was sent";
}

// A resent message goes to the newest Resent block's recipients alone, as
// Postfix's sendmail -t sends it, and shows neither Bcc nor Resent-Bcc.
TEST_F(SendmailHardeningTest, ResentFieldsGiveTheRecipientsAndResentBccIsNotShown)
{
    StartServer();
    Configure(peer_->Port());
    const std::string message = "Resent-From: fwd@example.org\nResent-To: new@example.net\n"
                                "Resent-Bcc: hidden@example.net,\n  hidden2@example.net\n"
                                "Received: from relay by relay; Thu, 1 Jan 2026 00:00:00 +0000\n"
                                "Resent-From: first@example.org\nResent-To: older@example.net\n"
                                "From: ann@example.org\nTo: orig@example.net\nBcc: origbcc@example.net\n"
                                "Subject: resent\n\nBcc: in the body stays\n";
    const test::ProgramRun run = Sendmail({"-t"}, message);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    ASSERT_TRUE(WaitForMessages(1)) << test::ReadFile(Folder() + "/sendmail.log");
    EXPECT_NE(peer_->Envelope(1).find(
                  "\"rcpt_tos\": [\"new@example.net\", \"hidden@example.net\", \"hidden2@example.net\"]"),
              std::string::npos)
        << peer_->Envelope(1);
    const std::string data = peer_->Data(1);
    for (const char* hidden : {"hidden@", "hidden2@", "origbcc@", "Resent-Bcc"})
        EXPECT_EQ(data.find(hidden), std::string::npos) << hidden << "\n" << data;
    EXPECT_NE(data.find("Resent-To: new@example.net\r\nReceived: "), std::string::npos) << data;
    EXPECT_NE(data.find("\r\n\r\nBcc: in the body stays\r\n"), std::string::npos) << data;
}

// mailhost may hold the password or a key whatever it runs: it is never
// dumpable. For a process that is not, the kernel gives its /proc files to
// root, which shows from outside when mailhost runs as another user.
TEST_F(SendmailHardeningTest, MailhostIsNotDumpable)
{
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run mailhost as another user";
    constexpr uid_t kNobody = 65534;
    const std::string state = scratch_.Path() + "/nobody-state";
    std::filesystem::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(scratch_.Path().c_str(), 0755), 0);
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    const std::string mailhost = Mailhost();
    const std::string uid = "--reuid=" + std::to_string(kNobody), gid = "--regid=" + std::to_string(kNobody);
    std::vector<std::string> args{"/usr/bin/setpriv", uid, gid, "--clear-groups", "--", mailhost, "sendmail",
                                  "bob@example.net"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string stateVariable = "XDG_STATE_HOME=" + state, home = "HOME=" + state;
    std::vector<char*> env{stateVariable.data(), home.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    // It reads the message once its queue folder is made, long after Main began.
    const bool reading = WaitFor([&] { return std::filesystem::exists(state + "/mailagent"); }, 30s);
    struct stat info {};
    const bool examined = ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &info) == 0;
    ::close(input[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reading) << "mailhost never got to reading its input";
    ASSERT_TRUE(examined);
    EXPECT_EQ(info.st_uid, 0u) << "its /proc files are root's: it is not dumpable";
}

}  // namespace
}  // namespace mailagent
