// The notices an agent sends a message's sender, against a scripted loopback
// server with a clock the tests move: a failure for one of two recipients,
// an expiry, one delay warning, none about a notice or to the null sender,
// and a notice that outlives a restart of the agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"
#include "QueueStore.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kSender = "agent@example.test";
constexpr const char* kGreeting = "220 scripted.test ESMTP\r\n";
constexpr const char* kEhlo = "250 scripted.test\r\n";

// Accepts the first recipient and refuses the second for good; then takes
// one more message on the same connection: the notice.
ServerScript OneOfTwoRefusedThenOneMore()
{
    return {Greet(kGreeting),
            OnLine(kEhlo),
            OnLine("250 2.1.0 Ok\r\n"),
            OnLine("250 2.1.5 Ok\r\n"),
            OnLine("550 5.1.1 <gone@example.test>: Recipient address rejected: User unknown\r\n"),
            OnLine("354 Go ahead\r\n"),
            OnData("250 2.0.0 Ok: queued as 1\r\n"),
            OnLine("250 2.1.0 Ok\r\n"),
            OnLine("250 2.1.5 Ok\r\n"),
            OnLine("354 Go ahead\r\n"),
            OnData("250 2.0.0 Ok: queued as 2\r\n"),
            OnLine("221 2.0.0 Bye\r\n")};
}

// Turns every sender away for now, keeping the connection with RSET, for as
// many messages as a kept connection carries: a script that ran out would
// leave the agent waiting out its reply limit at every retry.
ServerScript DeferringScript()
{
    constexpr int kTransactions = 30;
    ServerScript script{Greet(kGreeting), OnLine(kEhlo)};
    for (int i = 0; i < kTransactions; ++i) {
        script.push_back(OnLine("451 4.3.0 Try again later\r\n"));
        script.push_back(OnLine("250 2.0.0 Reset\r\n"));
    }
    script.push_back(OnLine("221 2.0.0 Bye\r\n"));
    return script;
}

// Refuses the one recipient of every message for good.
ServerScript RefusingRecipientScript()
{
    return {Greet(kGreeting), OnLine(kEhlo), OnLine("250 2.1.0 Ok\r\n"),
            OnLine("550 5.1.1 No such user here\r\n"), OnLine("250 2.0.0 Reset\r\n"), OnLine("221 2.0.0 Bye\r\n")};
}

// The text of the first message sent from the null sender in `received`.
std::string NoticeIn(const std::string& received)
{
    const std::size_t from = received.find("MAIL FROM:<>");
    if (from == std::string::npos)
        return {};
    const std::size_t data = received.find("DATA\r\n", from);
    const std::size_t end = received.find("\r\n.\r\n", data);
    if (data == std::string::npos || end == std::string::npos)
        return {};
    return received.substr(data + 6, end + 2 - data - 6);
}

class AgentNotices : public ::testing::Test {
protected:
    AgentHandle StartAgent(std::uint16_t port, std::int32_t expirationHours = 24, std::int32_t delayHours = 0)
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.sender = std::string("Agent Test <") + kSender + ">";
        settings.expirationHours = expirationHours;
        settings.connections = 1;
        settings.failureNotices = true;
        settings.delayWarningHours = delayHours;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    // Moves the clock by `step` each time the thread idles until `done`.
    template <typename Done>
    bool AdvanceUntil(Done done, milliseconds step, int most = 50)
    {
        for (int pass = 0; pass < most; ++pass) {
            if (WaitUntil([&] { return done() && clock_.IsWaiting(); }, milliseconds(100)))
                return true;
            if (!WaitUntil([&] { return clock_.IsWaiting(); }))
                return false;
            clock_.Advance(step);
        }
        return WaitUntil([&] { return done() && clock_.IsWaiting(); });
    }

    std::size_t Count(std::string_view part) const { return log_.CountContaining(part); }

    // The text of waiting message `id`, as the queue file holds it.
    static std::string QueuedText(std::uint32_t id)
    {
        QueueFault fault = QueueFault::None;
        std::string error;
        const std::unique_ptr<QueueStore> store = QueueStore::Open(QueueFolder(), fault, error);
        std::vector<LoadedMessage> loaded;
        std::uint32_t highest = 0;
        if (!store || !store->LoadWaiting(0, loaded, highest))
            return error;
        for (const LoadedMessage& entry : loaded)
            if (entry.message->GetId() == id)
                return entry.message->prebuilt;
        return {};
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

TEST_F(AgentNotices, AFailureForOneOfTwoRecipientsNamesItAndSaysTheOtherWasDelivered)
{
    ScriptedSmtpServer server({OneOfTwoRefusedThenOneMore()});
    AgentHandle agent = StartAgent(server.Port());
    QueuedMessage message = SmallMessage("Quarterly figures");
    message.cc = {"Gone <gone@example.test>"};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(AdvanceUntil([&] { return Count("spooled a failure notice") == 1 &&
                                          StatusOf(*agent, id + 1) == kStatusDelivered; },
                             seconds(1)))
        << ::testing::PrintToString(log_.Entries());
    EXPECT_EQ(StatusOf(*agent, id), kStatusDelivered);
    EXPECT_EQ(Count(NoticeSpooledText("failure notice", id + 1, id, kSender)), 1u);
    AdvanceUntil([&] { return server.WaitForConnectionsEnded(1, milliseconds(10)); }, seconds(kIdleSessionSeconds));

    const std::string received = server.Received(0);
    EXPECT_NE(received.find("MAIL FROM:<>\r\nRCPT TO:<agent@example.test>\r\n"), std::string::npos) << received;
    const std::string notice = NoticeIn(received);
    EXPECT_NE(notice.find("Content-Type: multipart/report"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Auto-Submitted: auto-replied"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Final-Recipient: rfc822; gone@example.test"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Action: failed"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Status: 5.1.1"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Diagnostic-Code: smtp; 550 5.1.1 <gone@example.test>: Recipient address"),
              std::string::npos)
        << notice;
    EXPECT_EQ(notice.find("Final-Recipient: rfc822; receiver@example.test"), std::string::npos)
        << "the delivered recipient is no failure";
    EXPECT_NE(notice.find("receiver@example.test"), std::string::npos) << "the words say who got it";
    EXPECT_NE(notice.find("Subject: Quarterly figures"), std::string::npos) << "the original's header";
}

// NOTIFY=SUCCESS asked of a server that offers no DSN: the agent tells of
// the delivery itself, as relayed, once; asked of nobody, it tells nothing.
TEST_F(AgentNotices, ASuccessNoticeGoesWhenAskedAndTheServerCannotReport)
{
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "success asked" : "not asked");
        TempSettingsStore store;
        CapturingLog log;
        ScriptedSmtpServer server({AcceptingTransactions(asked ? 2 : 1)});
        AgentSettings settings = LoopbackSettings(server.Port());
        settings.sender = std::string("Agent Test <") + kSender + ">";
        settings.connections = 1;  // the notice follows on the same connection
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log);
        ASSERT_EQ(agent->Init(), 0);
        NoticeRequest request;
        request.always = true;
        request.notifySuccess = asked;
        request.notifyFailure = true;
        ASSERT_EQ(agent->SetNoticeRequest(request), 0);
        std::uint32_t id = 0;
        ASSERT_EQ(agent->Spool(SmallMessage("Handed on"), id), 0);
        ASSERT_TRUE(WaitUntil([&] { return StatusOf(*agent, id) == kStatusDelivered; }));
        if (asked) {
            ASSERT_TRUE(WaitUntil([&] { return StatusOf(*agent, id + 1) == kStatusDelivered; }))
                << ::testing::PrintToString(log.Entries());
        }
        agent.reset();
        EXPECT_EQ(log.CountContaining(NoticeSpooledText("success notice", id + 1, id, kSender)), asked ? 1u : 0u);
        EXPECT_EQ(log.CountContaining("spooled a failure notice"), 0u);
        const std::string notice = NoticeIn(server.Received(0));
        EXPECT_EQ(notice.find("Action: relayed") != std::string::npos, asked) << server.Received(0);
        if (asked) {
            EXPECT_NE(notice.find("Final-Recipient: rfc822; receiver@example.test"), std::string::npos) << notice;
        }
    }
}

// An expiry sends one notice; the notice, turned away too, expires in its
// turn and is dropped with a log entry, never noticed again.
TEST_F(AgentNotices, AnExpiryGivesOneNoticeAndAnExpiredNoticeIsDroppedWithoutAnother)
{
    ScriptedSmtpServer server({DeferringScript()});
    AgentHandle agent = StartAgent(server.Port(), 1);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Stuck"), id), 0);
    ASSERT_TRUE(AdvanceUntil([&] { return Count("Try again later") >= 1; }, kClockStep));
    ASSERT_TRUE(AdvanceUntil([&] { return Count(ExpiredText(id)) == 1 && Count("spooled a failure notice") == 1; },
                             hours(1) + seconds(1)));
    EXPECT_EQ(Count(NoticeSpooledText("failure notice", id + 1, id, kSender)), 1u);
    // A queued message like any other, as `mailhost queue` lists them.
    auto& queue = *static_cast<IMessageQueue*>(agent->QueryService(kMessageQueueService));
    std::vector<MessageState> waiting;
    ASSERT_EQ(queue.ListWaiting(waiting), 0);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].id, id + 1);
    EXPECT_EQ(waiting[0].to, kSender);
    EXPECT_EQ(waiting[0].subject, "Undelivered: Stuck");
    const std::string notice = QueuedText(id + 1);
    EXPECT_NE(notice.find("Final-Recipient: rfc822; receiver@example.test\r\nAction: failed\r\n"), std::string::npos)
        << notice;
    EXPECT_NE(notice.find("Diagnostic-Code: smtp; 451 4.3.0 Try again later\r\n"), std::string::npos)
        << "the server's last word: " << notice;
    ASSERT_TRUE(AdvanceUntil([&] { return Count(NoticeExpiredText(id + 1, kSender)) == 1; }, hours(1) + seconds(1)))
        << ::testing::PrintToString(log_.Entries());
    EXPECT_EQ(StatusOf(*agent, id + 1), kStatusFailed);
    EXPECT_EQ(Count("spooled a failure notice"), 1u);
    EXPECT_EQ(Count("spooled a delay warning"), 0u) << "Delay Warning 0 is never";
}

TEST_F(AgentNotices, ADelayWarningGoesOnceThoughTheMessageWaitsOnAndTheAgentRestarts)
{
    ScriptedSmtpServer server({DeferringScript()});
    AgentHandle agent = StartAgent(server.Port(), 24, 1);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Slow"), id), 0);
    ASSERT_TRUE(AdvanceUntil([&] { return Count("Try again later") >= 1; }, kClockStep));
    EXPECT_EQ(Count("spooled a delay warning"), 0u) << "not before its hour";
    ASSERT_TRUE(AdvanceUntil([&] { return Count("spooled a delay warning") == 1; }, hours(1)));
    // Retries of the message (and of the warning) a minute apart.
    const std::size_t before = Count("Try again later");
    ASSERT_TRUE(AdvanceUntil([&] { return Count("Try again later") >= before + 4; }, seconds(61)));
    EXPECT_EQ(Count("spooled a delay warning"), 1u);
    EXPECT_EQ(Count(NoticeSpooledText("delay warning", id + 1, id, kSender)), 1u);
    EXPECT_EQ(StatusOf(*agent, id), kStatusWaiting);

    // The mark that it went is in the queue file: a restart sends no second.
    agent.reset();
    agent = StartAgent(server.Port(), 24, 1);
    const std::size_t restarted = Count("Try again later");
    ASSERT_TRUE(AdvanceUntil([&] { return Count("Try again later") >= restarted + 2; }, seconds(61)));
    EXPECT_EQ(Count("spooled a delay warning"), 1u);
}

// Refused for good, each message is looked at for a notice: only the plain
// one gets one.
TEST_F(AgentNotices, NoNoticeGoesToTheNullSenderOrAboutANotice)
{
    struct Case {
        const char* name;
        std::string sender;
        std::string header;
        std::size_t notices;
    };
    const Case cases[] = {
        {"plain", "writer@example.test", "", 1},
        {"null sender", "<>", "", 0},
        {"a report", "writer@example.test",
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n", 0},
        {"auto-replied", "writer@example.test", "Auto-Submitted: auto-replied\r\n", 0},
        {"auto-submitted no", "writer@example.test", "Auto-Submitted: no\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempSettingsStore store;
        CapturingLog log;
        ScriptedSmtpServer server({RefusingRecipientScript()});
        AgentSettings settings = LoopbackSettings(server.Port());
        settings.failureNotices = true;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log);
        ASSERT_EQ(agent->Init(), 0);
        QueuedMessage message;
        message.to = "nobody@example.test";
        message.sender = c.sender;
        message.prebuilt = "From: Writer <writer@example.test>\r\nTo: nobody@example.test\r\nSubject: Hi\r\n" +
                           c.header + "\r\nBody.\r\n";
        std::uint32_t id = 0;
        ASSERT_EQ(agent->Spool(message, id), 0);
        ASSERT_TRUE(WaitUntil([&] { return log.CountContaining("refused permanently") >= 1; }));
        agent.reset();
        EXPECT_EQ(log.CountContaining("spooled a failure notice"), c.notices)
            << ::testing::PrintToString(log.Entries());
    }
}

// A sender of this machine that has no mailbox here: the reason is logged,
// and the notice goes nowhere else.
TEST_F(AgentNotices, ALocalSenderWithoutAMailboxIsLoggedAndNothingElse)
{
    ScriptedSmtpServer server({RefusingRecipientScript()});
    AgentHandle agent = StartAgent(server.Port());
    QueuedMessage message = SmallMessage("From cron");
    message.sender = "no-such-user-of-this-host";
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(AdvanceUntil(
        [&] { return Count("could not put a failure notice for message id " + std::to_string(id)) == 1; },
        kClockStep))
        << ::testing::PrintToString(log_.Entries());
    const std::vector<LogEntry> entries = log_.Entries();
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [](const LogEntry& e) { return e.text.find("could not put") != std::string::npos; });
    ASSERT_NE(entry, entries.end());
    EXPECT_EQ(entry->severity, Status_Error);
    EXPECT_NE(entry->text.find("the local mailbox of no-such-user-of-this-host: "), std::string::npos) << entry->text;
    EXPECT_EQ(Count("spooled a failure notice"), 0u);
    EXPECT_EQ(server.Received(0).find("MAIL FROM:<>"), std::string::npos) << "nothing went to a server";
}

// The notice is on disk before the message's end is: an agent stopped before
// it went delivers it at the next start, and sends no second one.
TEST_F(AgentNotices, ANoticeOutlivesARestartBeforeItsDelivery)
{
    std::uint32_t id = 0;
    {
        // The message refused, then its notice turned away, on one connection.
        ScriptedSmtpServer refusing({{Greet(kGreeting), OnLine(kEhlo), OnLine("250 2.1.0 Ok\r\n"),
                                      OnLine("550 5.1.1 No such user here\r\n"), OnLine("250 2.0.0 Reset\r\n"),
                                      OnLine("451 4.3.0 Try again later\r\n"), OnLine("250 2.0.0 Reset\r\n"),
                                      OnLine("221 2.0.0 Bye\r\n")}});
        AgentHandle agent = StartAgent(refusing.Port());
        ASSERT_EQ(agent->Spool(SmallMessage("Lost?"), id), 0);
        ASSERT_TRUE(AdvanceUntil([&] { return Count("spooled a failure notice") == 1 && Count("Try again later") == 1; },
                                 kClockStep));
        EXPECT_EQ(StatusOf(*agent, id), kStatusFailed);
    }
    ScriptedSmtpServer accepting({AcceptingScript()});
    AgentHandle agent = StartAgent(accepting.Port());
    ASSERT_TRUE(AdvanceUntil([&] { return StatusOf(*agent, id + 1) == kStatusDelivered; }, seconds(61)))
        << ::testing::PrintToString(log_.Entries());
    AdvanceUntil([&] { return accepting.WaitForConnectionsEnded(1, milliseconds(10)); }, seconds(kIdleSessionSeconds));
    const std::string notice = NoticeIn(accepting.Received(0));
    EXPECT_NE(notice.find("Final-Recipient: rfc822; receiver@example.test"), std::string::npos)
        << accepting.Received(0);
    EXPECT_NE(notice.find("550 5.1.1 No such user here"), std::string::npos) << notice;
    EXPECT_EQ(Count("spooled a failure notice"), 1u);
}

}  // namespace
}  // namespace mailagent::test
