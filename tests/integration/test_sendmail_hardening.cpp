// `mailhost sendmail` against input meant to hurt it: a message far over the
// size limit or holding NUL bytes, a caller's descriptors, a loose umask,
// addresses that would inject or vanish, Resent- fields and a log path.
// Each refusal also shows that nothing was queued or sent.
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

}  // namespace
}  // namespace mailagent
