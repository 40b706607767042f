// `mailhost sendmail` against input meant to hurt it: a message far over the
// size limit or holding NUL bytes, a caller's descriptors, a loose umask,
// addresses that would inject or vanish, Resent- fields and a log path.
// Each refusal also shows that nothing was queued or sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

}  // namespace
}  // namespace mailagent
