// A prebuilt message through the agent: refused at Spool when it cannot be
// sent, otherwise sent as given, with the Date and Message-ID it gained at
// Spool on every attempt and its Bcc field gone.
#include <gtest/gtest.h>

#include <regex>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test hands this fixture's agent a ready-made message text and then checks the status, the
// log and the octets the scripted server received. Time moves only through `clock_`, so retries
// and the closing of an idle session wait for a test to advance it. The agent handle is local to
// each test and so is destroyed before the log and clock it was given.
class AgentPrebuilt : public ::testing::Test {
protected:
    // One session, so that each message follows the last on its connection.
    AgentHandle StartAgent(std::uint16_t port, const std::string& sender = LoopbackSettings(0).sender)
    {
        // MakeAgent takes no settings, so they must be in the store before the agent is made and
        // initialised.
        AgentSettings settings = LoopbackSettings(port);
        settings.connections = 1;
        settings.sender = sender;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_, clock_);
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    // Also waits for the agent to be back waiting on the clock, so that a following Advance meets
    // a waiting thread. Resetting `status` to -1 in each poll keeps a failed GetStatus from
    // matching an earlier value.
    bool WaitForStatus(MailTransportAgent& agent, std::uint32_t id, std::int32_t wanted)
    {
        return WaitUntil([&] {
            std::int32_t status = -1;
            agent.GetStatus(id, status);
            return status == wanted && clock_.IsWaiting();
        });
    }

    // Has two recipients, one of them only in `bcc`, which is why the scripts that serve it are
    // built for two.
    static QueuedMessage Prebuilt(std::string text)
    {
        QueuedMessage message;
        message.to = "receiver@example.test";
        message.bcc = {"hidden@example.test"};
        // Neither may reach the server: the prebuilt text replaces them.
        message.subject = "Composed subject";
        message.body = "Composed body";
        message.prebuilt = std::move(text);
        return message;
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

// What came after DATA's 354, up to and including the end-of-data line.
std::string DataOf(const std::string& received)
{
    // Searching from the D of DATA finds that command's own line end: with DATA at 100 the CRLF is
    // at 104 and the text starts at 106. `received` must hold a whole transaction; later ones are
    // ignored.
    const std::size_t start = received.find("\r\n", received.find("DATA\r\n")) + 2;
    const std::size_t end = received.find("\r\n.\r\n", start);
    // The end marker is five octets, CRLF, dot and CRLF, and stays in the result. A dot line of
    // the text itself cannot end the search early, since it is sent with a second dot.
    return received.substr(start, end + 5 - start);
}

TEST_F(AgentPrebuilt, RefusesAtSpoolWhatCannotBeSentAndUsesUpNoId)
{
    ScriptedSmtpServer server({AcceptingScript(2)});
    AgentHandle agent = StartAgent(server.Port());
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"1,000-octet line", "Subject: x\n\nok\n" + std::string(1000, 'x') + "\n",
         "line 4 is longer than 998 octets"},
        {"header that does not parse", "Subject: x\nno colon here\n\nbody\n",
         "line 2 of the header is not a header field"},
        {"no header", "\nbody\n", "the message has no header fields"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows across the cases, so only the entries after this point are compared.
        // Comparing whole vectors fails on a missing entry as well as on an extra one.
        const std::size_t before = log_.Entries().size();
        std::uint32_t id = 0;
        EXPECT_EQ(agent->Spool(Prebuilt(c.text), id), -1);
        const std::vector<LogEntry> entries = log_.Entries();
        EXPECT_EQ(std::vector<LogEntry>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
                  (std::vector<LogEntry>{{Status_Error, MessageRefusedText(c.reason)}}));
    }
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(Prebuilt("Subject: fine\n\nbody\n"), id), 0);
    // The first id of a fresh queue, although three messages were refused before it.
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "nothing refused was sent";
}

TEST_F(AgentPrebuilt, SendsTheSameCompletedTextOnEveryAttempt)
{
    // The second is refused after it was sent, on the connection kept from
    // the first: the retry, on a fresh one, sends it again.
    ServerScript twoMessages = AcceptingTransactions(2, 2);
    // The last step but one answers the second message's data. A 4xx reply is temporary, so the
    // message stays queued for a retry.
    twoMessages[twoMessages.size() - 2] = OnData("451 4.3.0 Try again later\r\n");
    ScriptedSmtpServer server({twoMessages, AcceptingScript(2)});
    AgentHandle agent = StartAgent(server.Port());

    // Bare LF line ends, a Bcc field, no Date or Message-ID and a line starting with a dot: each
    // is something the sent text must show changed.
    const std::string text = "From: Ann <ann@example.test>\nTo: receiver@example.test\n"
                             "Bcc: hidden@example.test\nSubject: Prebuilt\n\n.dot line\nlast\n";
    std::uint32_t first = 0;
    ASSERT_EQ(agent->Spool(Prebuilt(text), first), 0);
    ASSERT_TRUE(WaitForStatus(*agent, first, kStatusDelivered));
    std::uint32_t retried = 0;
    ASSERT_EQ(agent->Spool(Prebuilt(text), retried), 0);
    // Waits on the log, because a message is already in the waiting status before its first
    // attempt and the status alone would not show that the attempt took place.
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("message failed") == 1 && clock_.IsWaiting(); }));
    std::int32_t status = -1;
    EXPECT_EQ(agent->GetStatus(retried, status), 0);
    EXPECT_EQ(status, kStatusWaiting);
    // Makes the retry due; it is what brings the second connection.
    clock_.Advance(seconds(kRetryWaitSeconds));
    ASSERT_TRUE(WaitForStatus(*agent, retried, kStatusDelivered));
    // Lets the kept session run out, so that both connections have ended before their text is
    // read.
    clock_.Advance(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(2, seconds(10)));

    const std::string received = server.Received(0);
    EXPECT_NE(received.find("MAIL FROM:<agent@example.test>"), std::string::npos) << received;
    for (const char* rcpt : {"RCPT TO: ?<receiver@example\\.test>", "RCPT TO: ?<hidden@example\\.test>"})
        EXPECT_TRUE(std::regex_search(received, std::regex(rcpt))) << rcpt << "\n" << received;

    const std::string data = DataOf(received);
    // The whole data must match: the given fields in order without Bcc, then the added Date and
    // Message-ID, CRLF line ends, and ".dot line" sent as "..dot line".
    const std::regex expected(
        "From: Ann <ann@example\\.test>\r\nTo: receiver@example\\.test\r\nSubject: Prebuilt\r\n"
        "Date: [^\r\n]+\r\nMessage-ID: <[0-9a-f]+\\.[0-9a-f]{32}@example\\.test>\r\n\r\n"
        "\\.\\.dot line\r\nlast\r\n\\.\r\n");
    EXPECT_TRUE(std::regex_match(data, expected)) << data;

    // A retry must not look like a new message to the receiver.
    const std::string retriedData = DataOf(server.Received(1));
    // Takes everything from the Message-ID on, so the comparison covers the body and the
    // end-of-data line too.
    const auto idOf = [](const std::string& d) { return d.substr(d.find("Message-ID: ")); };
    // The first connection carried two messages; cutting off the text up to the end of the first
    // one's data makes DataOf find the second.
    const std::string refusedData = DataOf(received.substr(received.find(data) + data.size()));
    EXPECT_EQ(idOf(retriedData), idOf(refusedData));
    EXPECT_NE(idOf(retriedData), idOf(data)) << "each spooled message gets its own id";
}

// What Spool logged from entry `before` on.
std::vector<LogEntry> EntriesSince(const CapturingLog& log, std::size_t before)
{
    // Both iterators must come from one vector, hence the local copy. `before` is an earlier entry
    // count of the same log.
    const std::vector<LogEntry> entries = log.Entries();
    return {entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()};
}

// A bounce or an automatic reply: the envelope is null, the message's own
// From field is sent untouched, and one without a From field gets the
// "Send Mail From" address in it while the envelope stays null.
TEST_F(AgentPrebuilt, ANullSenderGoesAsMailFromEmptyWithTheFromFieldItNeeds)
{
    // Each to its receiver and its Bcc recipient.
    ScriptedSmtpServer server({AcceptingTransactions(2, 2)});
    AgentHandle agent = StartAgent(server.Port());
    struct Case {
        const char* name;
        std::string text;
        std::string from;  // the From field as sent
    };
    // The second case expects the address of StartAgent's default sender, the one the loopback
    // settings carry.
    const Case cases[] = {
        {"own From field", "From: Vacation <away@example.test>\nSubject: Away\n\nBack soon.\n",
         "From: Vacation <away@example.test>\r\n"},
        {"no From field", "Subject: Bounce\n\nUndeliverable.\n", "From: Agent Test <agent@example.test>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedMessage message = Prebuilt(c.text);
        message.sender = std::string(kNullSender);
        std::uint32_t id = 0;
        ASSERT_EQ(agent->Spool(message, id), 0);
        // Waiting for each delivery before spooling the next keeps the transactions in the order
        // of `cases`, which the loop reading them back relies on.
        ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    }
    clock_.Advance(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(10)));

    std::string received = server.Received(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mailFrom = received.find("MAIL FROM:");
        ASSERT_NE(mailFrom, std::string::npos) << received;
        // "MAIL FROM:<>" and its CRLF are 14 octets, so the comparison also shows that nothing
        // follows the empty address on that line.
        EXPECT_EQ(received.substr(mailFrom, 14), "MAIL FROM:<>\r\n") << received;
        const std::string data = DataOf(received);
        EXPECT_NE(data.find(c.from), std::string::npos) << data;
        // The first and the last match are the same position only if the text holds a single one.
        EXPECT_EQ(data.find("From:"), data.rfind("From:")) << "one From field: " << data;
        // Drops this transaction, so that the next pass finds the following MAIL FROM and DATA.
        received = received.substr(received.find(data) + data.size());
    }
}

TEST_F(AgentPrebuilt, RefusesANullSenderThatCannotGoAndUsesUpNoId)
{
    ScriptedSmtpServer server({AcceptingScript(2)});
    // No "Send Mail From" either: nothing could fill a missing From field.
    AgentHandle agent = StartAgent(server.Port(), "");
    QueuedMessage composed;
    composed.to = "receiver@example.test";
    composed.subject = "Composed";
    composed.body = "A composed message has no From field but the sender's.";
    struct Case {
        const char* name;
        QueuedMessage message;
        std::string reason;
    };
    // Each is refused for its own reason: a composed message cannot have a null sender at all, a
    // prebuilt one can but needs a From address from somewhere.
    const Case cases[] = {
        {"composed", composed, kNullSenderComposedReason},
        {"prebuilt without From", Prebuilt("Subject: Bounce\n\nUndeliverable.\n"), kNoFromAddressReason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedMessage message = c.message;
        message.sender = std::string(kNullSender);
        const std::size_t before = log_.Entries().size();
        std::uint32_t id = 0;
        EXPECT_EQ(agent->Spool(message, id), -1);
        EXPECT_EQ(EntriesSince(log_, before), (std::vector<LogEntry>{{Status_Error, MessageRefusedText(c.reason)}}));
    }
    // The counterpart that must pass: the same null sender and the same agent without an address,
    // but the text brings its own From field.
    QueuedMessage fine = Prebuilt("From: Vacation <away@example.test>\nSubject: Away\n\nBack soon.\n");
    fine.sender = std::string(kNullSender);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(fine, id), 0);
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "nothing refused was sent";
}

// A sender without an address could never go: refused at once, composed
// or prebuilt, and no id used up.
TEST_F(AgentPrebuilt, RefusesASenderThatNamesNoAddress)
{
    ScriptedSmtpServer server({AcceptingScript()});
    AgentHandle agent = StartAgent(server.Port(), "Agent <agent@example.test>");
    QueuedMessage composed;
    composed.to = "receiver@example.test";
    composed.subject = "Composed";
    composed.body = "Text.";
    const QueuedMessage prebuilt = Prebuilt("From: Ann <ann@example.test>\nSubject: Prebuilt\n\nText.\n");
    // Empty brackets after a name, a missing closing bracket and a missing opening one.
    for (const char* sender : {"Name <>", "Bob <bob@example.test", "bob@example.test>"}) {
        // The element type is spelled out because the two pointers differ in constness and a plain
        // braced list would not deduce one.
        for (const QueuedMessage* form : std::initializer_list<const QueuedMessage*>{&composed, &prebuilt}) {
            SCOPED_TRACE(std::string(sender) + (form == &composed ? " composed" : " prebuilt"));
            // Works on a copy, so `composed` still has an empty sender when it is spooled after
            // the loop.
            QueuedMessage message = *form;
            message.sender = sender;
            const std::size_t before = log_.Entries().size();
            std::uint32_t id = 0;
            EXPECT_EQ(agent->Spool(message, id), -1);
            EXPECT_EQ(EntriesSince(log_, before),
                      (std::vector<LogEntry>{{Status_Error, MessageRefusedText(kSenderWithoutAddressReason)}}));
        }
    }
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(composed, id), 0) << "an empty sender stands for the agent's own";
    // Six refusals, three senders in two forms, came before this first id.
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
}

}  // namespace
}  // namespace mailagent::test
