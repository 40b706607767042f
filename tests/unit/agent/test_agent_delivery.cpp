// Delivery through the agent's thread against a scripted loopback server,
// with a clock the tests move: first-attempt delivery, failure and the retry
// wait, expiry, rotation in order, and stopping while a server stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "LoginGate.h"
#include "MessageQueueInterface.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Greeting, EHLO, then a transient refusal of MAIL FROM, the RSET that
// keeps the connection for the next message, and the QUIT that ends it once
// it has idled.
ServerScript RefusingScript()
{
    return {Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n"),
            OnLine("451 4.3.0 Sender not checked yet\r\n"), OnLine("250 2.0.0 Reset\r\n"),
            OnLine("221 2.0.0 Bye\r\n")};
}

// An accepting server whose greeting waits for the test, so that a status
// query right after Spool sees the message still waiting.
ServerScript HeldAcceptingScript()
{
    ServerScript script = AcceptingScript();
    script.front().held = 1;
    return script;
}

class AgentDelivery : public ::testing::Test {
protected:
    // One session: these tests follow a single thread's passes on the clock.
    AgentHandle StartAgent(std::uint16_t port, std::int32_t expirationHours = 24)
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.expirationHours = expirationHours;
        settings.connections = 1;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    // The status changes before the outcome is logged; once the thread idles
    // again, the entry of that outcome is written too.
    bool WaitForStatus(MailTransportAgent& agent, std::uint32_t id, std::int32_t wanted)
    {
        return WaitUntil([&] { return StatusOf(agent, id) == wanted && clock_.IsWaiting(); });
    }

    // Until `count` attempts have failed and the thread idles after the last.
    bool WaitForFailedAttempts(std::size_t count)
    {
        return WaitUntil([&] { return EntriesContaining("message failed").size() == count && clock_.IsWaiting(); });
    }

    // Moves the clock once the thread idles, so that its wait sees the move.
    void AdvanceWhenIdle(milliseconds step)
    {
        ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
        clock_.Advance(step);
    }

    // The same, then waits until the sleeping thread has looked at the new
    // time: it sleeps on when nothing came due.
    void AdvanceAndLook(milliseconds step)
    {
        ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
        const std::uint64_t looks = clock_.Looks();
        clock_.Advance(step);
        ASSERT_TRUE(WaitUntil([&] { return clock_.Looks() > looks; }));
    }

    // The same, then waits until the pass the move released is over.
    void AdvanceOnePass(milliseconds step)
    {
        ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
        const std::uint64_t before = clock_.WaitsBegun();
        clock_.Advance(step);
        ASSERT_TRUE(WaitUntil([&] { return clock_.WaitsBegun() > before; }));
    }

    std::vector<LogEntry> EntriesContaining(std::string_view part) const
    {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : log_.Entries())
            if (entry.text.find(part) != std::string::npos)
                found.push_back(entry);
        return found;
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

TEST_F(AgentDelivery, DeliversAtTheFirstAttempt)
{
    ScriptedSmtpServer server({HeldAcceptingScript()});
    AgentHandle agent = StartAgent(server.Port());

    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("First try"), id), 0);
    EXPECT_EQ(StatusOf(*agent, id), kStatusWaiting);
    server.Release();
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));

    EXPECT_EQ(EntriesContaining("successfully delivered"),
              (std::vector<LogEntry>{{Status_Info, DeliveredText(id, SmallMessage().to,
                                                                 "First try")}}));
    EXPECT_TRUE(EntriesContaining("failed").empty());
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);

    agent.reset();
    EXPECT_TRUE(EntriesContaining("kept").empty()) << "the message left the queue";
}

TEST_F(AgentDelivery, SendsFromTheMessagesOwnSenderElseTheSetting)
{
    struct Case {
        const char* name;
        std::string ownSender;
        std::string mailFrom;
    };
    const Case cases[] = {
        {"own sender", "Own <own@example.test>", "MAIL FROM:<own@example.test>"},
        {"setting", "", "MAIL FROM:<agent@example.test>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server({AcceptingScript()});
        AgentHandle agent = StartAgent(server.Port());
        QueuedMessage message = SmallMessage();
        message.sender = c.ownSender;
        std::uint32_t id = 0;
        ASSERT_EQ(agent->Spool(message, id), 0);
        ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
        // The connection waits for a next message until it has idled.
        AdvanceWhenIdle(seconds(kIdleSessionSeconds));
        ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(10)));
        EXPECT_NE(server.Received(0).find(c.mailFrom), std::string::npos) << server.Received(0);
    }
}

// A kept connection waits for a next message for kIdleSessionSeconds, not
// a second less, and is then closed with QUIT.
TEST_F(AgentDelivery, AnIdleConnectionIsKeptItsFiveSecondsThenQuit)
{
    ScriptedSmtpServer server({AcceptingScript()});
    AgentHandle agent = StartAgent(server.Port());
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));

    AdvanceAndLook(seconds(kIdleSessionSeconds - 1));
    EXPECT_FALSE(server.WaitForConnectionsEnded(1, milliseconds(300))) << "closed early";
    AdvanceWhenIdle(seconds(1));
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(10)));
    EXPECT_TRUE(server.Received(0).ends_with("\r\n.\r\nQUIT\r\n")) << server.Received(0);
}

TEST_F(AgentDelivery, HandsRecipientsAndAttachmentsToTheMailerInOrder)
{
    const std::filesystem::path attachment = store_.Dir() / "notes.txt";
    std::ofstream(attachment) << "attached text";
    ScriptedSmtpServer server({AcceptingScript(4)});
    AgentHandle agent = StartAgent(server.Port());

    QueuedMessage message = SmallMessage();
    message.cc = {"Cc One <cc1@example.test>", "cc2@example.test"};
    message.bcc = {"Hidden <bcc@example.test>"};
    // A file that cannot be read is left out; the message still goes.
    message.attachments = {(store_.Dir() / "missing.bin").string(), attachment.string()};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    AdvanceWhenIdle(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(10)));

    const std::string received = server.Received(0);
    std::vector<std::string> rcpt;
    for (std::size_t at = received.find("RCPT TO:"); at != std::string::npos;
         at = received.find("RCPT TO:", at + 1)) {
        const std::size_t open = received.find('<', at);
        rcpt.push_back(received.substr(open + 1, received.find('>', open) - open - 1));
    }
    EXPECT_EQ(rcpt, (std::vector<std::string>{"receiver@example.test", "cc1@example.test",
                                              "cc2@example.test", "bcc@example.test"}));
    EXPECT_NE(received.find("notes.txt"), std::string::npos);
    EXPECT_EQ(received.find("missing.bin"), std::string::npos);
}

TEST_F(AgentDelivery, FailedMessageWaitsSixtySecondsFromTheStartOfItsAttempt)
{
    ScriptedSmtpServer server({RefusingScript(), AcceptingScript()});
    AgentHandle agent = StartAgent(server.Port());

    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    // The held clock keeps the thread idle after the failure: the status
    // reads waiting at once, before the thread takes the message again.
    ASSERT_TRUE(WaitForFailedAttempts(1));
    EXPECT_EQ(StatusOf(*agent, id), kStatusWaiting);
    const auto failed = EntriesContaining("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].severity, Status_Error);
    const std::string head = "Mail Transport Agent message failed (ID: 1, To: " +
                             SmallMessage().to + ", Subject: Hello), got response: ";
    EXPECT_EQ(failed[0].text.rfind(head, 0), 0u) << failed[0].text;
    EXPECT_NE(failed[0].text.find("451 4.3.0 Sender not checked yet", head.size()),
              std::string::npos)
        << failed[0].text;

    // Within the minute nothing is due: the thread only closes its idle
    // connection.
    AdvanceAndLook(seconds(1));
    EXPECT_EQ(StatusOf(*agent, id), kStatusWaiting);
    AdvanceAndLook(seconds(58));
    EXPECT_EQ(StatusOf(*agent, id), kStatusWaiting);
    EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "no attempt before 60 s";

    AdvanceWhenIdle(seconds(1));
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    EXPECT_EQ(EntriesContaining("successfully delivered").size(), 1u);
}

// A Cc refused for good is dropped and said so; one refused for now alone
// gets the next attempt; the others receive the message once.
TEST_F(AgentDelivery, EachRecipientKeepsItsOwnFate)
{
    const ServerScript first = {Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n"),
                                OnLine("250 2.1.0 ok\r\n"), OnLine("250 2.1.5 ok\r\n"),
                                OnLine("550 5.1.1 No such user\r\n"), OnLine("451 4.2.0 Mailbox busy\r\n"),
                                OnLine("354 go ahead\r\n"), OnData("250 2.0.0 queued\r\n"),
                                OnLine("221 2.0.0 Bye\r\n")};
    ScriptedSmtpServer server({first, AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    QueuedMessage message = SmallMessage("Fates");
    message.cc = {"gone@example.test", "busy@example.test"};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);

    ASSERT_TRUE(WaitForFailedAttempts(1));
    EXPECT_EQ(StatusOf(*agent, id), kStatusWaiting) << "busy@ is tried again";
    EXPECT_EQ(EntriesContaining("recipient "),
              (std::vector<LogEntry>{{Status_Error,
                                      "Mail Transport Agent message id 1: recipient gone@example.test refused "
                                      "permanently, got response: 550 5.1.1 No such user (the mailbox does not "
                                      "exist)."}}));
    const auto failed = EntriesContaining("message failed");
    ASSERT_EQ(failed.size(), 1u);
    // The reply's line end is no part of the entry.
    EXPECT_EQ(failed[0].text, "Mail Transport Agent message failed (ID: 1, To: Receiver <receiver@example.test>, "
                              "Subject: Fates), got response: 451 4.2.0 Mailbox busy.");

    AdvanceWhenIdle(seconds(61));
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    AdvanceWhenIdle(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(2, seconds(5)));
    const std::string retry = server.Received(1);
    EXPECT_NE(retry.find("MAIL FROM:<agent@example.test>\r\nRCPT TO:<busy@example.test>\r\nDATA\r\n"),
              std::string::npos)
        << retry;
    EXPECT_NE(retry.find("Cc: gone@example.test,"), std::string::npos) << "the header stays whole: " << retry;
    EXPECT_EQ(EntriesContaining("successfully delivered").size(), 1u);
    EXPECT_EQ(EntriesContaining("refused permanently").size(), 1u);
}

// Nobody takes it: one attempt, out of the queue.
TEST_F(AgentDelivery, AMessageEveryRecipientRefusesEndsAtOnce)
{
    ScriptedSmtpServer server({{Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n"),
                                OnLine("250 2.1.0 ok\r\n"), OnLine("550 5.1.1 No such user\r\n"),
                                OnLine("250 2.0.0 Reset\r\n"), OnLine("221 2.0.0 Bye\r\n")}});
    AgentHandle agent = StartAgent(server.Port());
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Nobody"), id), 0);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusFailed));
    EXPECT_EQ(EntriesContaining("refused permanently"),
              (std::vector<LogEntry>{{Status_Error, "Mail Transport Agent message refused permanently (ID: 1, To: "
                                                    "Receiver <receiver@example.test>, Subject: Nobody), got "
                                                    "response: 550 5.1.1 No such user."}}));
    EXPECT_TRUE(EntriesContaining("message failed").empty());
    AdvanceOnePass(seconds(61));
    AdvanceAndLook(seconds(61));
    EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "a refused message was tried again";
}

// A wrong password must not be tried every minute: the account would lock.
TEST_F(AgentDelivery, ARefusedLoginWaitsTenMinutes)
{
    const auto refusing = [] {
        return ServerScript{Greet("220 scripted.test ESMTP\r\n"), OnLine("250 AUTH PLAIN\r\n"),
                            OnLine("535 5.7.8 Authentication credentials invalid\r\n"),
                            OnLine("221 2.0.0 Bye\r\n")};
    };
    ScriptedSmtpServer server({refusing(), refusing(), AcceptingScript()});
    AgentSettings settings = LoopbackSettings(server.Port());
    settings.authType = 2;
    settings.userName = "user";
    settings.password = "wrong";
    TempSettingsStore::Write(settings);
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Login"), id), 0);
    // With several threads another one may idle while the failure is still
    // being logged: the entry is waited for, not expected at once.
    ASSERT_TRUE(WaitUntil([&] { return EntriesContaining("message failed").size() == 1u; }));
    EXPECT_EQ(StatusOf(*agent, id), kStatusWaiting) << "a refused login stays transient";
    // What to do and when the next login is, with the provider's hint for 5.7.8.
    const std::time_t nextLogin = clock_.Now() + kLoginRetryWaitSeconds;
    EXPECT_EQ(EntriesContaining("refused the login"),
              (std::vector<LogEntry>{{Status_Error,
                                      LoginRefusedText("user", "535 5.7.8 Authentication credentials invalid",
                                                       "the server did not accept the user name and the "
                                                       "password or token",
                                                       false, nextLogin)}}));
    EXPECT_NE(EntriesContaining("refused the login")[0].text.find(
                  "(535 5.7.8 Authentication credentials invalid): the server did not accept the user name and "
                  "the password or token; check the user name and password with `mailhost settings set "
                  "Password`; the next login is at "),
              std::string::npos);
    auto& queue = *static_cast<IMessageQueue*>(agent->QueryService(kMessageQueueService));
    std::int64_t until = 0;
    EXPECT_EQ(queue.LoginHold(until), 1);
    EXPECT_EQ(until, nextLogin);

    for (int minute = 1; minute < 10; ++minute) {
        AdvanceAndLook(seconds(60));
        EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "login tried again after " << minute << " min";
    }
    AdvanceWhenIdle(seconds(61));
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == 2; }));
    // Refused again: a new hold from the new refusal.
    ASSERT_TRUE(WaitUntil([&] { return EntriesContaining("refused the login").size() == 2u; }));
    std::int64_t later = 0;
    EXPECT_EQ(queue.LoginHold(later), 1);
    EXPECT_GE(later, until + kLoginRetryWaitSeconds);
}

// Credentials set, and the relay offers no AUTH (a plain port): nothing goes
// without the login, the text says what came and the way out, and the login
// hold keeps the next try off for ten minutes.
TEST_F(AgentDelivery, ARelayWithoutAuthHoldsTheMessagesForTheLogin)
{
    ScriptedSmtpServer server({{Greet("220 scripted.test ESMTP\r\n"),
                                OnLine("250-scripted.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"),
                                OnLine("221 2.0.0 Bye\r\n")}});
    AgentSettings settings = LoopbackSettings(server.Port());
    settings.authType = 2;
    settings.userName = "user";
    settings.password = "secret";
    TempSettingsStore::Write(settings);
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("NoAuth"), id), 0);
    ASSERT_TRUE(WaitUntil([&] { return EntriesContaining("cannot log in for user").size() == 1u; }));
    const std::string text = EntriesContaining("cannot log in for user")[0].text;
    EXPECT_NE(text.find("it offers: (PIPELINING, 8BITMIME)"), std::string::npos) << text;
    EXPECT_NE(text.find("use port 587 with STARTTLS, or 465 (TLS); messages wait, the next login is at "),
              std::string::npos)
        << text;
    EXPECT_TRUE(EntriesContaining("!.").empty()) << "no doubled full stop";
    EXPECT_EQ(StatusOf(*agent, id), kStatusWaiting);
    auto& queue = *static_cast<IMessageQueue*>(agent->QueryService(kMessageQueueService));
    std::int64_t until = 0;
    EXPECT_EQ(queue.LoginHold(until), 1);
    for (int minute = 1; minute < 10; ++minute) {
        AdvanceAndLook(seconds(60));
        EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "tried again after " << minute << " min";
    }
}

// Its expiry comes with its first failure: it is due at once, and expires
// instead of waiting out the retry.
TEST_F(AgentDelivery, ZeroHoursExpireAMessageOnItsNextTake)
{
    ScriptedSmtpServer server({RefusingScript()});
    AgentHandle agent = StartAgent(server.Port(), 0);

    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusFailed));
    const std::vector<LogEntry>& entries = log_.Entries();
    const auto failed = std::find_if(entries.begin(), entries.end(), [](const LogEntry& entry) {
        return entry.text.find("message failed") != std::string::npos;
    });
    const auto expired = std::find(entries.begin(), entries.end(), LogEntry{Status_Error, ExpiredText(id)});
    EXPECT_LT(failed, expired) << "never expired before an attempt";
    EXPECT_EQ(EntriesContaining("expired"),
              (std::vector<LogEntry>{{Status_Error, ExpiredText(id)}}));
    EXPECT_EQ(StatusOf(*agent, id), kStatusFailed);
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);

    agent.reset();
    EXPECT_TRUE(EntriesContaining("kept").empty()) << "the expired message left the queue";
}

TEST_F(AgentDelivery, MessagesRotateInOrderAndDeliveriesFollowWithoutAPause)
{
    constexpr std::uint32_t kMessages = 3;
    // The first greeting waits for the test, so the second and third are
    // spooled while the first is under way, however slowly the machine runs.
    // All three are refused on one kept connection, which idles out before
    // the retries; they then go one after the other on the next.
    ServerScript refusals = {Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n")};
    refusals.front().held = 1;
    for (std::uint32_t i = 0; i < kMessages; ++i) {
        refusals.push_back(OnLine("451 4.3.0 Sender not checked yet\r\n"));
        refusals.push_back(OnLine("250 2.0.0 Reset\r\n"));
    }
    refusals.push_back(OnLine("221 2.0.0 Bye\r\n"));
    ScriptedSmtpServer server({refusals, AcceptingTransactions(kMessages)});
    AgentHandle agent = StartAgent(server.Port());

    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Message 1"), id), 0);
    // Connected: the thread has taken the first, and the others are spooled
    // behind it.
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == 1; }));
    for (std::uint32_t i = 2; i <= kMessages; ++i)
        ASSERT_EQ(agent->Spool(SmallMessage("Message " + std::to_string(i)), id), 0);
    server.Release();
    // One message per pass; after a failure the next due message follows at
    // once, without the clock moving, and the failed one waits its minute.
    ASSERT_TRUE(WaitForFailedAttempts(kMessages));
    std::vector<std::string> failedOrder;
    for (const LogEntry& entry : EntriesContaining("failed"))
        failedOrder.push_back(entry.text.substr(0, entry.text.find(',')));
    EXPECT_EQ(failedOrder, (std::vector<std::string>{
                               "Mail Transport Agent message failed (ID: 1",
                               "Mail Transport Agent message failed (ID: 2",
                               "Mail Transport Agent message failed (ID: 3"}));

    // One move releases the next pass; each delivery is followed by the next
    // at once, without the clock moving again.
    AdvanceWhenIdle(seconds(61));
    for (std::uint32_t id = 1; id <= kMessages; ++id)
        ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered)) << id;
    const auto delivered = EntriesContaining("successfully delivered");
    ASSERT_EQ(delivered.size(), kMessages);
    for (std::uint32_t id = 1; id <= kMessages; ++id)
        EXPECT_EQ(delivered[id - 1].text,
                  DeliveredText(id, SmallMessage().to, "Message " + std::to_string(id)));
}

TEST_F(AgentDelivery, DestroyWhileTheServerStallsReturnsPromptlyAndKeepsTheMessage)
{
    ScriptedSmtpServer server({{StallAt()}});
    MailTransportAgent* agent = StartAgent(server.Port()).release();

    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == 1; }));

    const auto started = std::chrono::steady_clock::now();
    agent->Destroy();
    // Far below any time limit of the dialogue: the stop cancelled the attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
    // A cut attempt is no failure: said once as what it is, never "failed".
    EXPECT_EQ(EntriesContaining("kept"),
              (std::vector<LogEntry>{{Status_Warning, InterruptedText(id, "Receiver <receiver@example.test>", Stage::Greeting)},
                                     {Status_Warning, KeptText(1)}}));
    EXPECT_EQ(EntriesContaining("failed"), std::vector<LogEntry>{});
}

TEST_F(AgentDelivery, MailOffStopsDeliveryAndKeepsTheQueueForLater)
{
    ScriptedSmtpServer server({RefusingScript(), AcceptingScript()});
    AgentHandle agent = StartAgent(server.Port());
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitForFailedAttempts(1));

    AgentSettings settings = LoopbackSettings(server.Port());
    settings.useMailer = false;
    TempSettingsStore::Write(settings);
    ASSERT_EQ(agent->Init(), 0);
    clock_.Advance(seconds(61));
    settings.useMailer = true;
    TempSettingsStore::Write(settings);
    ASSERT_EQ(agent->Init(), 0);
    // Its minute is over: the restarted thread takes it at once.
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
}

// The test mail goes through the same delivery; which authentication the
// mailer is handed depends on the type.
TEST_F(AgentDelivery, TestMailHandsOverAuthenticationByType)
{
    const ServerScript loginScript = {
        Greet("220 scripted.test ESMTP\r\n"),
        OnLine("250-scripted.test\r\n250 AUTH LOGIN PLAIN\r\n"),
        OnLine("334 VXNlcm5hbWU6\r\n"),
        OnLine("334 UGFzc3dvcmQ6\r\n"),
        OnLine("235 2.7.0 Authentication successful\r\n"),
        OnLine("250 2.1.0 Ok\r\n"),
        OnLine("250 2.1.5 Ok\r\n"),
        OnLine("354 End data with <CR><LF>.<CR><LF>\r\n"),
        OnData("250 2.0.0 Ok: queued as 1\r\n"),
        OnLine("221 2.0.0 Bye\r\n")};
    struct Case {
        const char* name;
        std::int32_t authType;
        ServerScript script;
        bool authenticates;
    };
    const Case cases[] = {
        {"type 0 with a user name: no AUTH", 0, AcceptingScript(), false},
        {"type 1: LOGIN", 1, loginScript, true},
        {"type 5, unknown: the mailer's default, LOGIN", 5, loginScript, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server({c.script});
        AgentHandle agent = MakeAgent(&log_, clock_);
        std::string response;
        EXPECT_EQ(agent->SendTestMail("127.0.0.1", server.Port(), c.authType, "user", "secret",
                                      "tester@example.test", "to@example.test", "Test mail",
                                      "Body", response),
                  0)
            << response;
        EXPECT_EQ(response.rfind("250", 0), 0u) << response;
        std::int32_t status = -1;
        EXPECT_EQ(agent->GetStatus(0, status), 0);
        EXPECT_EQ(status, kStatusDelivered);
        ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(10)));
        // The command's case is the mailer's concern; only the mechanism counts here.
        std::string received = server.Received(0);
        std::transform(received.begin(), received.end(), received.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        EXPECT_EQ(received.find("auth login") != std::string::npos, c.authenticates) << received;
        EXPECT_EQ(received.find("auth plain"), std::string::npos) << received;
        // "user" in Base64: the user name was handed over exactly when authenticating.
        EXPECT_EQ(received.find("dxnlcg==") != std::string::npos, c.authenticates) << received;
    }
}

// The test mail is never tried again, so a transient refusal is its last
// word: it reads failed, where a queued message would read waiting.
TEST_F(AgentDelivery, AFailedTestMailReadsFailed)
{
    ScriptedSmtpServer server({RefusingScript()});
    AgentHandle agent = MakeAgent(&log_, clock_);
    std::string response;
    EXPECT_EQ(agent->SendTestMail("127.0.0.1", server.Port(), 0, "", "", "tester@example.test",
                                  "to@example.test", "Test mail", "Body", response),
              -1);
    EXPECT_NE(response.find("451 4.3.0"), std::string::npos) << response;
    EXPECT_EQ(StatusOf(*agent, 0), kStatusFailed);
}

TEST_F(AgentDelivery, PasswordNeverReachesTheLog)
{
    ScriptedSmtpServer server({RefusingScript()});
    AgentSettings settings = LoopbackSettings(server.Port());
    settings.authType = 1;
    settings.userName = "user";
    settings.password = "hunter2-secret";
    TempSettingsStore::Write(settings);
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitForFailedAttempts(1));
    agent.reset();
    EXPECT_EQ(log_.CountContaining("hunter2-secret"), 0u);
}

}  // namespace
}  // namespace mailagent::test
