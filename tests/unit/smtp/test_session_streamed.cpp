// A message with large attachments goes out as it is read: the wire holds
// exactly the composed text, framed, under the SIZE reckoned before it; an
// attachment that changes after it was sized fails the attempt, and a
// server that had begun to receive the text never gets its end.
#include "DialogueCases.h"

#include <filesystem>
#include <future>

namespace mailagent {
namespace {

using namespace dialogue_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fixed time, and below a fixed message id, make the header the same at every composition, so
// that whole messages can be compared byte for byte.
constexpr std::time_t kNow = 1204722189;
// One byte over 2 MiB, an odd number, so reading the file in blocks of any even size leaves a
// short last block.
constexpr std::size_t kLargeSize = 2 * 1024 * 1024 + 1;
constexpr std::size_t kSmallSize = 100 * 1024;
// Offering SIZE is what makes the client state the size in MAIL FROM, before it has read the
// attachments for sending.
const test::ServerStep kEhloSize = OnLine("250-scripted\r\n250 SIZE 100000000\r\n");

// Writes the two attachments for each test and builds the mailer on demand. Filling is a separate
// step because the port is known only once the test has started its server.
class StreamedSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        large_ = scratch_.Write("large.bin", test::RandomBytes(kLargeSize, 1));
        small_ = scratch_.Write("small.bin", test::RandomBytes(kSmallSize, 2));
    }

    // The large file is attached first, so it is also sent first. The test that shrinks the small
    // file relies on this: the text is well under way before the change is met.
    void Fill(std::uint16_t port)
    {
        mailer_ = std::make_unique<SmtpMailer>("to@example.org", "from@example.org", "Files",
                                               "Two files.\n.a dot line\n", "127.0.0.1", port, false);
        ASSERT_TRUE(mailer_->AddAttachment(large_));
        ASSERT_TRUE(mailer_->AddAttachment(small_));
        const MessageDraft& draft = mailer_->GetDraft();
        // The header is fixed last because it is derived from the draft, which must already hold
        // both attachments. With it fixed, MessageText and the later Send yield the same text.
        mailer_->SetFixedHeader(FixHeader(draft, ShapeOf(draft), kNow, "<streamed@example.org>"));
    }

    // Declared first and so destroyed last: the mailer is gone before the directory that holds its
    // attachments.
    test::TemporaryDirectory scratch_{"mailagent-streamed"};
    std::string large_;
    std::string small_;
    std::unique_ptr<SmtpMailer> mailer_;
};

TEST_F(StreamedSend, TheWireHoldsTheComposedTextFramedUnderItsReckonedSize)
{
    ScriptedSmtpServer server({{kGreeting, kEhloSize, kOk, kOk, kGoAhead, kQueued, kBye}});
    Fill(server.Port());
    // Composed as a whole before sending, as the reference for what the streaming path must put on
    // the wire.
    const Bytes text = mailer_->MessageText();
    mailer_->Send();
    ASSERT_EQ(mailer_->GetOutcome().Count(RecipientFate::Accepted), 1u) << mailer_->GetResponse();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 10s));
    const std::string received = server.Received(0);
    // The size is that of the composed text. The doubled dots and the closing dot line, which
    // DataStreamText adds for the wire, are not counted.
    EXPECT_NE(received.find("MAIL FROM:<from@example.org> SIZE=" + std::to_string(text.size()) + "\r\n"),
              std::string::npos);
    const std::size_t data = received.find("DATA\r\n") + 6;
    // Comparing the whole remainder, QUIT included, also rules out stray bytes after the end of
    // data.
    EXPECT_EQ(received.substr(data), DataStreamText(text) + "QUIT\r\n");
    EXPECT_NE(received.find("\r\n..a dot line\r\n", data), std::string::npos) << "the body's dot doubled";
}

// A prebuilt text larger than a chunk, with every kind of line end and dots
// at line starts, goes out line-ended and dot-stuffed as a whole would.
TEST(StreamedPrebuilt, ALargePrebuiltTextIsFramedAsAWholeOneWouldBe)
{
    ScriptedSmtpServer server({{kGreeting, kEhloSize, kOk, kOk, kGoAhead, kQueued, kBye}});
    std::string text = "From: ann@example.org\nTo: bob@example.org\nSubject: Lines\n\n";
    // One round is 14 + 8 + 15 + 12 = 49 bytes. The third line follows a lone CR, so its dot is at
    // a line start only if that CR counts as a line end, even when a chunk ends between the two.
    const char* const lines[] = {".dot after LF\n", "lone CR\r", ".dot after CR\r\n", "plain line\r\n"};
    for (std::size_t i = 0; text.size() < 3 * kSourceChunkInputBytes; ++i) {
        text += lines[i % 4];
    }
    // With no line end of its own, the last line must be given one before the closing dot, or that
    // dot would not stand on a line alone.
    text += ".last line unended";
    SmtpMailer mailer("bob@example.org", "ann@example.org", "", "", "127.0.0.1", server.Port(), false);
    mailer.SetPrebuiltMessage(text);
    mailer.Send();
    ASSERT_EQ(mailer.GetOutcome().Count(RecipientFate::Accepted), 1u) << mailer.GetResponse();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 10s));
    const std::string received = server.Received(0);
    // The size is reckoned on the text after its line ends are made uniform, not on the string
    // handed in, so the reference has to be converted first.
    const Bytes whole = PrebuiltMessageText(text);
    EXPECT_NE(received.find(" SIZE=" + std::to_string(whole.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(received.substr(received.find("DATA\r\n") + 6), DataStreamText(whole) + "QUIT\r\n");
}

// When the small file shrinks, and what the server has seen by then.
struct ChangeCase {
    const char* name;
    // An index into the script: 1 is the EHLO reply and 4 the 354 that answers DATA.
    int heldStep;  // the server's step held while the file changes; -1: before Send
    Stage stage;
    bool connects;
    bool mailFrom;
    bool dataBegun;
};

class AttachmentChanged : public StreamedSend, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(AttachmentChanged, TheAttemptFailsAndNoServerGetsAWholeMessage)
{
    const ChangeCase& c = GetParam();
    ServerScript script{kGreeting, kEhloSize, kOk, kOk, kGoAhead, kQueued, kBye};
    if (c.heldStep >= 0) {
        script[static_cast<std::size_t>(c.heldStep)].held = 1;
    }
    ScriptedSmtpServer server({script});
    Fill(server.Port());
    if (c.heldStep < 0) {
        // The size was recorded when the file was attached, so Send finds 10 bytes instead of
        // 102400 and fails before it opens a connection.
        fs::resize_file(small_, 10);
    }
    // Send runs on its own thread because a held step blocks it until Release. The future from
    // std::async also waits in its destructor, so the thread cannot outlive the fixture even when
    // an assertion returns early.
    auto sent = std::async(std::launch::async, [&] { mailer_->Send(); });
    if (c.heldStep >= 0) {
        // The command the held step answers has arrived: the client waits.
        const std::string awaited = c.heldStep == 1 ? "EHLO" : "DATA\r\n";
        // Polls for at most 500 times 10 ms, about five seconds. Shrinking the file before the
        // command has arrived would test an earlier moment than the row names.
        for (int i = 0; i < 500 && server.Received(0).find(awaited) == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        fs::resize_file(small_, 10);
        server.Release();
    }
    // The mailer belongs to the other thread until this holds; its outcome and response may be
    // read only afterwards.
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
    const DeliveryOutcome& outcome = mailer_->GetOutcome();
    EXPECT_EQ(outcome.local.cause, LocalCause::AttachmentChanged) << mailer_->GetResponse();
    EXPECT_EQ(outcome.stage, c.stage);
    EXPECT_EQ(outcome.Count(RecipientFate::Pending), 1u) << "it goes again at the next attempt";
    EXPECT_NE(mailer_->GetResponse().find(small_ + " is 10 bytes now, not " + std::to_string(kSmallSize)),
              std::string::npos)
        << mailer_->GetResponse();
    // The failure is local, yet it is worded as a 4xx reply, the temporary class, which fits the
    // recipient staying Pending.
    EXPECT_EQ(mailer_->GetResponse().rfind("451 ", 0), 0u) << mailer_->GetResponse();
    EXPECT_EQ(server.ConnectionsAccepted(), c.connects ? 1u : 0u);
    if (!c.connects) {
        return;
    }
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 10s));
    const std::string received = server.Received(0);
    EXPECT_EQ(received.find("MAIL FROM") != std::string::npos, c.mailFrom) << c.name;
    const std::size_t data = received.find("DATA\r\n");
    if (c.dataBegun) {
        ASSERT_NE(data, std::string::npos);
        // The rest of the stream is longer than the raw large file, so the failure came only after
        // that file had gone out.
        EXPECT_GT(received.size() - data, kLargeSize) << "the large file was on its way";
        EXPECT_EQ(received.find("\r\n.\r\n", data), std::string::npos) << "no end of data";
        // After the 354 the server takes every line as message text, so a QUIT would become part
        // of it. Dropping the connection is the only way to leave without completing the message.
        EXPECT_EQ(received.find("QUIT", data), std::string::npos) << "the connection was dropped";
    } else {
        // No DATA was sent, so the server still reads commands and the client can take leave
        // properly.
        EXPECT_EQ(data, std::string::npos);
        EXPECT_TRUE(received.ends_with("QUIT\r\n")) << received;
    }
}

INSTANTIATE_TEST_SUITE_P(
    When, AttachmentChanged,
    ::testing::Values(ChangeCase{"BeforeSend", -1, Stage::Connect, false, false, false},
                      ChangeCase{"BeforeMailFrom", 1, Stage::MailFrom, true, false, false},
                      ChangeCase{"WhileTheTextIsSent", 4, Stage::Message, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
