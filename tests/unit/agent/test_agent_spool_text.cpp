// What Spool and SpoolFile refuse before a message reaches the queue, each
// with its typed reason and without using up an id, and a text handed over
// as a file sent whole, completed as a prebuilt one is.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <regex>

#include "AgentLogTexts.h"
#include "BlindFields.h"
#include "AgentTestSupport.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

// The default limit for these tests, counted in octets of the text as handed over, before line
// feeds become CR LF on the wire.
constexpr std::int32_t kSmallLimit = 4000;

// Runs the agent against a scripted server, so a test can check both what is refused before the
// queue and what an accepted message looks like on the wire.
class AgentSpoolText : public ::testing::Test {
protected:
    // The large file test passes 0 as the limit, with which a text of more than 600 KiB is taken.
    AgentHandle StartAgent(std::uint16_t port, std::int32_t maxMessageSize = kSmallLimit)
    {
        AgentSettings settings = LoopbackSettings(port);
        // One connection matches the single script each test gives its server.
        settings.connections = 1;
        settings.maxMessageSize = maxMessageSize;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    // A descriptor holding `text`, as mailhost sendmail hands one over.
    static int FileOf(const std::string& text)
    {
        // The text lives in an unnamed memory file that vanishes with its last descriptor. The
        // caller owns the descriptor and closes it, also after a refusal.
        const int fd = ::memfd_create("message", MFD_CLOEXEC);
        // Writing leaves the offset at the end and nothing rewinds it, so SpoolFile has to find
        // the start of the text by itself.
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return fd;
    }

    // Only the recipient is set, because header and body come from the file.
    static QueuedMessage Envelope()
    {
        QueuedMessage message;
        message.to = "receiver@example.test";
        return message;
    }

    TempSettingsStore store_;
    CapturingLog log_;
};

// What came after DATA's 354, up to and including the end-of-data line.
std::string DataOf(const std::string& received)
{
    // The inner find stops at the DATA command and the outer one at that command's own line end,
    // so adding 2 lands on the first octet of the message.
    const std::size_t start = received.find("\r\n", received.find("DATA\r\n")) + 2;
    // Five octets are added to the end to keep the whole terminator. For "DATA\r\nHi\r\n.\r\n"
    // start is 6 and end is 8, so 7 octets are returned: "Hi\r\n.\r\n".
    const std::size_t end = received.find("\r\n.\r\n", start);
    return received.substr(start, end + 5 - start);
}

// Each text takes both routes, once as a prebuilt message and once as a file, and both must give
// the same reason.
TEST_F(AgentSpoolText, SpoolAndSpoolFileRefuseTheSameTextsWithTheirTypedReason)
{
    ScriptedSmtpServer server({AcceptingScript(2)});
    AgentHandle agent = StartAgent(server.Port());
    struct Case {
        const char* name;
        std::string text;
        SpoolRefusal refusal;
        std::string reason;
    };
    // The NUL cases give their lengths, 19 and 18, because a string built from a plain literal
    // would end at the NUL. In the last case the header and its blank line take 12 octets and the
    // 4000 line feeds one each, which gives the 4012 in the reason.
    const Case cases[] = {
        {"NUL in the header", std::string("Subject: s\0x\n\nbody\n", 19), SpoolRefusal::NulByte,
         "line 1 holds a NUL byte"},
        {"NUL in the body", std::string("Subject: s\n\nbo\0dy\n", 18), SpoolRefusal::NulByte,
         "line 3 holds a NUL byte"},
        {"1,000-octet line", "Subject: x\n\n" + std::string(1000, 'x') + "\n", SpoolRefusal::LineTooLong,
         "line 3 is longer than 998 octets"},
        {"header that does not parse", "Subject: x\nno colon\n\nbody\n", SpoolRefusal::MalformedHeader,
         "line 2 of the header is not a header field"},
        {"over the limit", "Subject: x\n\n" + std::string(kSmallLimit, '\n'), SpoolRefusal::TooLarge,
         "the message of 4012 octets is larger than the \"Maximum Message Size\" of 4000 octets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedMessage message = Envelope();
        message.prebuilt = c.text;
        std::uint32_t id = 0;
        // Remembers where the log stood, so that only the entries of this case are compared.
        const std::size_t before = log_.Entries().size();
        EXPECT_EQ(agent->Spool(message, id), -1);
        const int fd = FileOf(c.text);
        SpoolVerdict verdict;
        EXPECT_EQ(agent->SpoolFile(Envelope(), fd, id, verdict), -1);
        ::close(fd);
        EXPECT_EQ(verdict.refusal, c.refusal);
        EXPECT_TRUE(SpoolRefusalLasts(verdict.refusal));
        EXPECT_EQ(verdict.reason, c.reason);
        const std::vector<LogEntry> entries = log_.Entries();
        const LogEntry refused{Status_Error, MessageRefusedText(c.reason)};
        // The whole tail of the log is compared and not searched: one refusal from each route and
        // nothing else.
        EXPECT_EQ(std::vector<LogEntry>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
                  (std::vector<LogEntry>{refused, refused}));
    }
    QueuedMessage composed = SmallMessage();
    // A composed message is measured by its body here: the reason names 4001 octets, with nothing
    // added for a header.
    composed.body = std::string(kSmallLimit + 1, 'b');
    std::uint32_t id = 0;
    EXPECT_EQ(agent->Spool(composed, id), -1);
    EXPECT_EQ(log_.Entries().back().text,
              MessageRefusedText("the message of 4001 octets is larger than the \"Maximum Message Size\" of 4000 "
                                 "octets"));

    // Five cases by two routes and the composed message make eleven refusals by now, yet this
    // message must get id 1.
    const int fd = FileOf("Subject: fine\n\nbody\n");
    SpoolVerdict verdict;
    ASSERT_EQ(agent->SpoolFile(Envelope(), fd, id, verdict), 0) << verdict.reason;
    ::close(fd);
    EXPECT_EQ(id, 1u) << "no refusal used up an id";
    EXPECT_EQ(verdict.refusal, SpoolRefusal::None);
}

TEST_F(AgentSpoolText, AFileIsSentWholeWithItsHeaderCompletedAndItsBccGone)
{
    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port(), 0);
    // Many pieces of the copy into the store, a dot line among them.
    std::string body;
    for (int line = 0; body.size() < 600 * 1024; ++line)
        body += (line % 1000 == 0 ? "." : "") + std::to_string(line) + std::string(60, 'x') + "\n";
    // The Bcc field is folded over two lines, so removing only its first line would leave a stray
    // continuation behind.
    const std::string text = "From: Ann <ann@example.test>\nBcc: hidden@example.test,\n  other@example.test\n"
                             "Subject: Large\n\n" + body;
    const int fd = FileOf(text);
    std::uint32_t id = 0;
    SpoolVerdict verdict;
    ASSERT_EQ(agent->SpoolFile(Envelope(), fd, id, verdict), 0) << verdict.reason;
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] {
        std::int32_t status = -1;
        return agent->GetStatus(id, status) == 0 && status == kStatusDelivered;
    }));
    const std::string data = DataOf(server.Received(0));
    // match_continuous ties the match to the start of the data and the pattern ends with the blank
    // line, so the header must be exactly these four fields. A Bcc left behind or a field out of
    // order fails the match.
    const std::regex header("From: Ann <ann@example\\.test>\r\nSubject: Large\r\nDate: [^\r\n]+\r\n"
                            "Message-ID: <[^\r\n]+>\r\n\r\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(data, found, header, std::regex_constants::match_continuous))
        << data.substr(0, 400);
    // Rebuilds what the wire should carry: a dot at the start of a line is doubled and each LF
    // becomes CR LF, so ".0xx\n" turns into "..0xx\r\n".
    std::string sent;
    bool lineStart = true;
    for (const char c : body) {
        if (lineStart && c == '.')
            sent += '.';
        if (c == '\n')
            sent += '\r';
        sent += c;
        lineStart = c == '\n';
    }
    // Since the body ends with a line end, the closing dot follows directly. Comparing inside
    // EXPECT_TRUE keeps a failure from printing two texts of more than 600 KiB.
    EXPECT_TRUE(data.substr(static_cast<std::size_t>(found.length())) == sent + ".\r\n")
        << "the body arrived as it was, byte for byte";
}

TEST_F(AgentSpoolText, AnEnvelopeAddressThatWouldInjectOrVanishIsRefused)
{
    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    struct Case {
        const char* name;
        QueuedMessage message;
        std::string reason;
    };
    // Makes each case from a message that is fine apart from one change, so the refusal can only
    // come from that change.
    const auto with = [](auto change) {
        QueuedMessage message = SmallMessage();
        change(message);
        return message;
    };
    // The long local part has 65 octets, one above the limit of 64. Its reason quotes only the
    // first 60 characters of the address and then "...", so a long address does not fill the log.
    const Case cases[] = {
        {"parameter after the recipient", with([](QueuedMessage& m) { m.to = "a@x.test SIZE=1"; }),
         "the recipient \"a@x.test SIZE=1\" cannot be used: it holds a space outside quotes"},
        {"parameters in brackets", with([](QueuedMessage& m) { m.cc = {"<a@x.test NOTIFY=NEVER>"}; }),
         "the recipient \"<a@x.test NOTIFY=NEVER>\" cannot be used: it holds a space outside quotes"},
        {"long local part", with([](QueuedMessage& m) { m.bcc = {std::string(65, 'l') + "@x.test"}; }),
         "the recipient \"" + std::string(60, 'l') + "...\" cannot be used: its local part is longer than 64 "
         "octets"},
        {"sender with a parameter", with([](QueuedMessage& m) { m.sender = "Ann <a@x.test SIZE=1>"; }),
         "the sender \"Ann <a@x.test SIZE=1>\" cannot be used: it holds a space outside quotes"},
        {"no recipient", with([](QueuedMessage& m) { m.to.clear(); }),
         "the recipient \"\" cannot be used: it names no address"},
        {"empty brackets", with([](QueuedMessage& m) { m.to = "Bob <>"; }),
         "the recipient \"Bob <>\" cannot be used: it names no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t id = 0;
        EXPECT_EQ(agent->Spool(c.message, id), -1);
        // Spool hands back no verdict, so its reason is read from the log; SpoolFile below gives
        // the same text in its verdict.
        EXPECT_EQ(log_.Entries().back().text, MessageRefusedText(c.reason));
        QueuedMessage envelope = c.message;
        // The body is cleared because the file brings the text; the bad address stays in the
        // envelope.
        envelope.body.clear();
        const int fd = FileOf("Subject: s\n\nbody\n");
        SpoolVerdict verdict;
        EXPECT_EQ(agent->SpoolFile(envelope, fd, id, verdict), -1);
        ::close(fd);
        EXPECT_EQ(verdict.refusal, SpoolRefusal::BadAddress);
        EXPECT_EQ(verdict.reason, c.reason);
    }
    // The counterpart of the refusals above: a space is allowed inside a quoted local part, and
    // the quotes must still be there in the RCPT command.
    QueuedMessage quoted = SmallMessage();
    quoted.to = "\"john doe\"@example.test";
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(quoted, id), 0);
    EXPECT_EQ(id, 1u) << "no refusal used up an id";
    ASSERT_TRUE(WaitUntil([&] {
        std::int32_t status = -1;
        return agent->GetStatus(id, status) == 0 && status == kStatusDelivered;
    }));
    EXPECT_NE(server.Received(0).find("RCPT TO:<\"john doe\"@example.test>\r\n"), std::string::npos)
        << server.Received(0);
}

TEST(BlindFields, BccAndResentBccGoWithTheirContinuationsAndNothingElseChanges)
{
    struct Case {
        const char* name;
        std::string text;
        bool blind;
        std::string kept;
    };
    // The cases end their lines with LF, CR LF and a bare CR, since a field has to be found after
    // each of them. A space before the colon still counts as Bcc, while X-Bcc-Note and anything
    // after the blank line do not.
    const Case cases[] = {
        {"Bcc", "To: a@x\nBcc: b@y,\n c@z\nSubject: s\n\nBcc: body\n", true, "To: a@x\nSubject: s\n\nBcc: body\n"},
        {"Resent-Bcc, any case, CR LF", "Resent-To: a@x\r\nRESENT-BCC: h@y\r\n\r\nbody\r\n", true,
         "Resent-To: a@x\r\n\r\nbody\r\n"},
        {"bare CR", "To: a@x\rbcc : h@y\r\rbody", true, "To: a@x\r\rbody"},
        {"none", "To: a@x\nX-Bcc-Note: n\n\nBcc: body\n", false, "To: a@x\nX-Bcc-Note: n\n\nBcc: body\n"},
        {"only in the body", "To: a@x\n\nBcc: h@y\n", false, "To: a@x\n\nBcc: h@y\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions must agree: where no blind field is found, the text comes back unchanged.
        EXPECT_EQ(HasBlindField(c.text), c.blind);
        EXPECT_EQ(WithoutBlindFields(c.text), c.kept);
    }
}

}  // namespace
}  // namespace mailagent::test
