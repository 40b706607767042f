// The notices a message's sender gets, through `mailhost` against aiosmtpd
// refusing some recipients: the notice as Python's email package reads it,
// the bound on notices to one sender, and a local sender's mailbox as
// Python's mailbox module reads it.
#include <fstream>

#include "test_sendmail_support.h"

namespace mailagent {
namespace {

using namespace sendmail_test;
using namespace std::chrono_literals;

constexpr const char* kRefused = "gone@example.org";

// Prints the notice's defects, its type, each top part's type, the
// Auto-Submitted field, each recipient block of the delivery status as
// "FIELD: value" lines, and the words of the text part.
constexpr const char* kNoticeReader =
    "import sys, email, email.policy\n"
    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
    "print('defects', len(m.defects) + sum(len(p.defects) for p in m.walk()))\n"
    "print('type', m.get_content_type(), m.get_param('report-type'))\n"
    "print('auto-submitted', m['Auto-Submitted'])\n"
    "for p in m.iter_parts():\n"
    "    print('part', p.get_content_type())\n"
    "    if p.get_content_type() == 'message/delivery-status':\n"
    "        for block in p.get_payload()[1:]:\n"
    "            for name in ('Final-Recipient', 'Action', 'Status', 'Diagnostic-Code'):\n"
    "                print(name + ':', ' '.join(str(block[name]).split()))\n"
    "    if p.get_content_type() == 'text/plain':\n"
    "        print('words', ' '.join(p.get_content().split()))\n";

class NoticeTest : public SendmailTest {
protected:
    // `failureNotices`: the setting that gives a host's messages notices;
    // sendmail's get them whatever it says.
    void StartRefusingServer(bool failureNotices)
    {
        test::AiosmtpdOptions options;
        options.refuseRcpt = {kRefused};
        peer_ = std::make_unique<test::AiosmtpdPeer>(scratch_.Path() + "/mail", options);
        ASSERT_TRUE(peer_->Error().empty()) << peer_->Error();
        Configure(peer_->Port());
        const test::ProgramRun set =
            Run({Mailhost(), "settings", "set", "Failure Notices", failureNotices ? "true" : "false"});
        ASSERT_TRUE(set.exited && set.status == 0) << set.err;
    }

    // How many of the messages the server holds came from the null sender.
    int NoticesReceived() const
    {
        int notices = 0;
        for (int index = 1; !peer_->Envelope(index).empty(); ++index)
            notices += peer_->Envelope(index).find("\"mail_from\": \"<>\"") != std::string::npos ? 1 : 0;
        return notices;
    }

    std::string ReadWithPython(const std::string& script, const std::string& file)
    {
        const test::ProgramRun run = Run({"/usr/bin/python3", "-c", script, file}, {}, "python");
        EXPECT_TRUE(run.exited && run.status == 0) << run.err;
        return run.out;
    }
};

TEST_F(NoticeTest, AFailureForOneOfTwoRecipientsComesBackAsANoticePythonReadsWithoutDefects)
{
    ASSERT_NO_FATAL_FAILURE(StartRefusingServer(false));
    const test::ProgramRun run = Sendmail({"-f", "writer@example.org", "kept@example.org", kRefused},
                                          "Subject: Nightly report\n\nAll is well.\n");
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    ASSERT_TRUE(WaitForMessages(2)) << test::ReadFile(Folder() + "/sendmail.log");
    ASSERT_TRUE(WaitForRunnerIdle());

    EXPECT_NE(peer_->Envelope(2).find("\"mail_from\": \"<>\", \"rcpt_tos\": [\"writer@example.org\"]"),
              std::string::npos)
        << peer_->Envelope(2);
    const std::string file = scratch_.Path() + "/notice.eml";
    const std::string data = peer_->Data(2);
    std::ofstream(file, std::ios::binary) << data.substr(0, data.size() - 3);
    const std::string read = ReadWithPython(kNoticeReader, file);
    EXPECT_NE(read.find("defects 0\n"), std::string::npos) << read;
    EXPECT_NE(read.find("type multipart/report delivery-status\n"), std::string::npos) << read;
    EXPECT_NE(read.find("auto-submitted auto-replied\n"), std::string::npos) << read;
    EXPECT_NE(read.find("part text/plain\nwords "), std::string::npos) << read;
    EXPECT_NE(read.find("\npart message/delivery-status\n"), std::string::npos) << read;
    EXPECT_TRUE(read.ends_with("\npart text/rfc822-headers\n")) << read;
    EXPECT_NE(read.find("Final-Recipient: rfc822; gone@example.org\nAction: failed\nStatus: 5.1.1\n"
                        "Diagnostic-Code: smtp; 550 5.1.1 <gone@example.org>: Recipient address rejected: "
                        "User unknown\n"),
              std::string::npos)
        << read;
    EXPECT_EQ(read.find("Final-Recipient: rfc822; kept@example.org"), std::string::npos) << read;
    EXPECT_NE(read.find("delivered to its other recipients: <kept@example.org>"), std::string::npos)
        << "the words name who got it: " << read;
    EXPECT_EQ(NoticesReceived(), 1);
    EXPECT_EQ(Occurrences(test::ReadFile(Folder() + "/sendmail.log"), "spooled a failure notice"), 1u);
}

// A host that polls the status wants no mail about it: without the setting
// its failed message brings no notice.
TEST_F(NoticeTest, AHostsMessageGetsNoNoticeWithTheSettingOff)
{
    ASSERT_NO_FATAL_FAILURE(StartRefusingServer(false));
    const std::string log = scratch_.Path() + "/agent.log";
    const test::ProgramRun send = Run({Mailhost(), "--log", log, "send", "--to", kRefused, "--from",
                                       "writer@example.org", "--subject", "Polled", "--body", "x", "--wait", "60"});
    ASSERT_TRUE(send.exited) << send.err;
    EXPECT_EQ(send.status, 1) << send.out;
    const std::string logged = test::ReadFile(log);
    EXPECT_NE(logged.find("refused permanently"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("notice"), std::string::npos) << logged;
    EXPECT_TRUE(peer_->Envelope(1).empty()) << peer_->Envelope(1);
}

// A batch that fails as a whole: its sender gets the notices of one minute's
// limit, and each one held back is logged.
TEST_F(NoticeTest, AHundredFailingMessagesToOneSenderGiveAtMostTheLimitOfNotices)
{
    ASSERT_NO_FATAL_FAILURE(StartRefusingServer(true));
    const std::string batch = scratch_.Path() + "/batch.jsonl";
    {
        std::ofstream out(batch);
        for (int i = 0; i < 100; ++i)
            out << "{\"to\": \"" << kRefused << "\", \"from\": \"writer@example.org\", \"subject\": \"Alert " << i
                << "\", \"body\": \"Disk full.\"}\n";
    }
    const std::string log = scratch_.Path() + "/agent.log";
    const auto started = std::chrono::steady_clock::now();
    const test::ProgramRun send = Run({Mailhost(), "--log", log, "send", "--batch", batch, "--wait", "120"}, {},
                                      "send", 180s);
    ASSERT_TRUE(send.exited) << send.err;
    EXPECT_EQ(send.status, 1) << "every message failed: " << send.out;
    // What was still queued goes now.
    const test::ProgramRun flush = Run({Mailhost(), "--log", log, "flush"}, {}, "flush", 180s);
    ASSERT_TRUE(flush.exited && flush.status == 0) << flush.out << flush.err;

    // A slow machine may take more than the minute: one limit per minute begun.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
    const std::size_t limit = 10 * static_cast<std::size_t>(minutes.count() + 1);
    const std::string logged = test::ReadFile(log);
    const std::size_t spooled = Occurrences(logged, "spooled a failure notice");
    const std::size_t held = Occurrences(logged, "sent no failure notice");
    EXPECT_GE(spooled, 10u) << "the first ten go: " << logged;
    EXPECT_LE(spooled, limit) << logged;
    EXPECT_EQ(Occurrences(logged, "that sender had 10 notices within the last minute already"), held);
    EXPECT_EQ(spooled + held, 100u);
    EXPECT_TRUE(WaitFor([&] { return NoticesReceived() == static_cast<int>(spooled); }, 30s));
    EXPECT_EQ(NoticesReceived(), static_cast<int>(spooled));
}

// Cron mails as `root`: the notice goes into root's mailbox, which Python's
// mailbox module reads as one message with nothing wrong in it.
TEST_F(NoticeTest, ACronLikeSenderGetsTheNoticeInItsLocalMailbox)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the sender root is this process's user only when it runs as root";
    const std::string mbox = scratch_.Path() + "/home/mbox";
    environment_.push_back("MAIL=" + mbox);
    ASSERT_NO_FATAL_FAILURE(StartRefusingServer(false));
    const test::ProgramRun run = Sendmail({"-f", "root", kRefused}, "Subject: cron output\n\nbackup failed\n");
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    ASSERT_TRUE(WaitFor([&] { return Occurrences(test::ReadFile(Folder() + "/sendmail.log"), "local mailbox") == 1; },
                        60s))
        << test::ReadFile(Folder() + "/sendmail.log");
    ASSERT_TRUE(WaitForRunnerIdle());
    const std::string read = ReadWithPython(
        "import sys, mailbox, email.policy\n"
        "box = mailbox.mbox(sys.argv[1], create=False)\n"
        "keys = box.keys()\n"
        "print('messages', len(keys))\n"
        "m = box[keys[0]]\n"
        "print('from-line', m.get_from().split()[0])\n"
        "print('type', m.get_content_type())\n"
        "print('to', m['To'])\n"
        "print('mentions', 'gone@example.org' in m.as_string())\n",
        mbox);
    EXPECT_EQ(read, "messages 1\nfrom-line MAILER-DAEMON\ntype multipart/report\nto root\nmentions True\n");
    EXPECT_EQ(NoticesReceived(), 0) << "nothing went to the server";
}

}  // namespace
}  // namespace mailagent
