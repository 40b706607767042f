// Several delivery sessions at once against a scripted server that serves
// every connection on its own thread: as many sessions as the setting says,
// no more; a backlog spread over them and each message delivered once; and a
// prompt stop while every session stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

ServerLimits Concurrent()
{
    ServerLimits limits;
    limits.concurrent = true;
    return limits;
}

// A server's "too many connections" at the greeting.
ServerScript TooMany()
{
    return {Greet("421 4.7.0 Too many connections, try later\r\n"), OnLine("221 2.0.0 Bye\r\n")};
}

class AgentSessions : public ::testing::Test {
protected:
    AgentHandle StartAgent(std::uint16_t port, std::int32_t connections,
                           Clock& clock = SystemClock::Instance())
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.connections = connections;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_, clock);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    std::uint32_t SpoolSome(MailTransportAgent& agent, std::uint32_t count)
    {
        std::uint32_t last = 0;
        for (std::uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(agent.Spool(SmallMessage("Message " + std::to_string(i)), last), 0);
        return last;
    }

    // Four sessions to a relay that asks for a login.
    AgentHandle StartLoggingIn(std::uint16_t port, const char* password, Clock& clock = SystemClock::Instance())
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.connections = 4;
        settings.authType = 2;
        settings.userName = "user";
        settings.password = password;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_, clock);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    TempSettingsStore store_;
    CapturingLog log_;
};

// The server answers the login after this long, time enough for the other
// sessions to connect if they did not wait for it.
constexpr milliseconds kSlowLogin{300};

// A greeting and an EHLO that offers AUTH PLAIN, then `login` to the AUTH.
ServerScript WithLogin(ServerScript script, const char* loginReply)
{
    ServerStep login = OnLine(loginReply);
    login.delay = kSlowLogin;
    script.insert(script.begin() + 2, login);
    return script;
}

struct SessionCase {
    const char* what;
    std::int32_t connections;        // at Init
    std::int32_t lowered;            // at a second Init, or 0 for none
    std::size_t expectedConnections;
};

class AgentSessionCount : public AgentSessions,
                          public ::testing::WithParamInterface<SessionCase> {};

// Every session stalls at the greeting, so the connections the server holds
// are the sessions running at once.
TEST_P(AgentSessionCount, OpensAsManySessionsAsTheSettingAndDestroyStopsThemAtOnce)
{
    constexpr std::uint32_t kMessages = 6;
    ScriptedSmtpServer server({{StallAt()}}, Concurrent());
    MailTransportAgent* agent = StartAgent(server.Port(), GetParam().connections).release();
    if (GetParam().lowered != 0) {
        AgentSettings settings = LoopbackSettings(server.Port());
        settings.connections = GetParam().lowered;
        TempSettingsStore::Write(settings);
        ASSERT_EQ(agent->Init(), 0);
    }
    SpoolSome(*agent, kMessages);

    const std::size_t expected = GetParam().expectedConnections;
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() >= expected; }));
    // Time enough for a session too many to start.
    std::this_thread::sleep_for(kTimeToMisbehave);
    EXPECT_EQ(server.ConnectionsAccepted(), expected);

    const auto started = std::chrono::steady_clock::now();
    agent->Destroy();
    // Far below the greeting's limit: the stop cancelled every session.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
    EXPECT_EQ(log_.CountContaining(KeptText(kMessages)), 1u) << "every message waits for the next start";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AgentSessionCount,
    ::testing::Values(SessionCase{"One", 1, 0, 1}, SessionCase{"Four", 4, 0, 4},
                      SessionCase{"MoreThanMessages", 16, 0, 6},
                      SessionCase{"LoweredFromFourToOne", 4, 1, 1},
                      SessionCase{"RaisedFromOneToThree", 1, 3, 3}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(AgentSessions, ABacklogIsSpreadOverTheSessionsAndEachMessageDeliveredOnce)
{
    constexpr std::uint32_t kMessages = 40;
    ServerScript heldGreeting = AcceptingTransactions(kMessages);
    // Held until a second session has connected, so that one session alone
    // cannot take every message first, however the machine is loaded.
    heldGreeting.front().held = 1;
    ScriptedSmtpServer server({heldGreeting}, Concurrent());
    AgentHandle agent = StartAgent(server.Port(), 4);
    const std::uint32_t last = SpoolSome(*agent, kMessages);
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() >= 2; }))
        << "a backlog started one session only";
    server.Release();

    ASSERT_TRUE(WaitUntil([&] {
        return log_.CountContaining("successfully delivered") == kMessages;
    }, seconds(20))) << ::testing::PrintToString(log_.Entries());
    for (std::uint32_t id = last - kMessages + 1; id <= last; ++id) {
        std::int32_t status = -1;
        ASSERT_EQ(agent->GetStatus(id, status), 0);
        EXPECT_EQ(status, kStatusDelivered) << id;
        EXPECT_EQ(log_.CountContaining("(ID: " + std::to_string(id) + ","), 1u) << id;
    }
    EXPECT_GT(server.MostAtOnce(), 1u) << "the sessions overlapped";
}

// A server that closes the kept connection between two messages: the second
// goes on a fresh connection within its one attempt, logged once.
TEST_F(AgentSessions, AKeptConnectionClosedBetweenMessagesCostsTheNextNoFailedAttempt)
{
    ServerScript closesAfterOne = AcceptingTransactions(1);
    closesAfterOne.back() = CloseAt();
    ScriptedSmtpServer server({closesAfterOne, AcceptingScript()});
    AgentHandle agent = StartAgent(server.Port(), 1);
    std::uint32_t first = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("First"), first), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 1; }));
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(5)));

    std::uint32_t second = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Second"), second), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 2; }));
    EXPECT_EQ(log_.CountContaining("(ID: " + std::to_string(second) + ","), 1u);
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    std::int32_t status = -1;
    ASSERT_EQ(agent->GetStatus(second, status), 0);
    EXPECT_EQ(status, kStatusDelivered);
}

// "Too many connections" to the sessions beyond the first: the server gets
// fewer sessions for a while, and no message is failed for it.
TEST_F(AgentSessions, AServerTurningNewConnectionsAwayGetsFewerSessionsAndFailsNoMessage)
{
    constexpr std::uint32_t kMessages = 12;
    ServerScript accepting = AcceptingTransactions(kMessages);
    // Held until another session has been turned away while this one works.
    accepting.front().held = 1;
    ScriptedSmtpServer server({accepting, TooMany(), TooMany(), TooMany(), accepting}, Concurrent());
    AgentHandle agent = StartAgent(server.Port(), 4);
    const std::uint32_t last = SpoolSome(*agent, kMessages);
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() >= 2; }));
    server.Release();

    ASSERT_TRUE(WaitUntil([&] {
        return log_.CountContaining("successfully delivered") == kMessages;
    }, seconds(20))) << ::testing::PrintToString(log_.Entries());
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
    EXPECT_EQ(log_.CountContaining("Too many connections"), 0u);
    for (std::uint32_t id = last - kMessages + 1; id <= last; ++id)
        EXPECT_EQ(log_.CountContaining("(ID: " + std::to_string(id) + ","), 1u) << id;
    // At least one session was turned away; each refusal lowered the number
    // of sessions, so at most one connection followed the three refusals.
    EXPECT_GE(server.ConnectionsAccepted(), 2u);
    EXPECT_LE(server.ConnectionsAccepted(), 5u);
}

// The server counts a connection kept open between messages as a session:
// one turned away while the other's connection idles open fails no message
// either.
TEST_F(AgentSessions, ATurnAwayWhileTheOtherConnectionIdlesOpenFailsNoMessage)
{
    ServerScript first = AcceptingTransactions(2);
    first.front().held = 1;
    ServerScript turnedAway = TooMany();
    turnedAway.front().held = 2;
    ScriptedSmtpServer server({first, turnedAway, AcceptingScript()}, Concurrent());
    MovableClock clock;
    AgentSettings settings = LoopbackSettings(server.Port());
    settings.connections = 2;
    TempSettingsStore::Write(settings);
    AgentHandle agent = MakeAgent(&log_, clock);
    ASSERT_EQ(agent->Init(), 0);
    SpoolSome(*agent, 2);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == 2; }));

    // The first delivers and idles with its connection open; then the
    // second is turned away.
    server.Release();
    ASSERT_TRUE(WaitUntil([&] {
        return log_.CountContaining("successfully delivered") == 1 && clock.IsWaiting();
    }));
    server.Release();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(10)));

    // Each pass of either thread may take the message; well within its
    // retry wait, it must have gone.
    constexpr int kPasses = 100;
    for (int pass = 0; pass < kPasses && log_.CountContaining("successfully delivered") < 2;
         ++pass) {
        ASSERT_TRUE(WaitUntil([&] { return clock.IsWaiting(); }));
        clock.Advance(kClockStep);
    }
    EXPECT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 2; }));
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
    EXPECT_EQ(log_.CountContaining("Too many connections"), 0u);
}

// A wrong password is refused once, not once per session: the other
// sessions wait for the first login, and after its refusal for the hold.
TEST_F(AgentSessions, AWrongPasswordIsTriedByOneSessionOnly)
{
    const ServerScript refusing =
        WithLogin({Greet("220 scripted.test ESMTP\r\n"), OnLine("250-scripted.test\r\n250 AUTH PLAIN\r\n"),
                   OnLine("221 2.0.0 Bye\r\n")},
                  "535 5.7.8 Authentication credentials invalid\r\n");
    ScriptedSmtpServer server({refusing}, Concurrent());
    AgentHandle agent = StartLoggingIn(server.Port(), "wrong");
    SpoolSome(*agent, 8);

    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("message failed") == 1; }));
    // Time enough for a waiting session to try anyway.
    std::this_thread::sleep_for(kTimeToMisbehave);
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
    EXPECT_EQ(log_.CountContaining("message failed"), 1u);
}

// A password that passed and was then changed on the server: after the
// refusals and the ten-minute hold, the next login goes alone again.
TEST_F(AgentSessions, AfterARefusedLoginTheNextLoginGoesAloneAgain)
{
    MovableClock clock;
    ServerScript passesOnce = WithLogin(AcceptingTransactions(1), "235 2.7.0 Authentication successful\r\n");
    passesOnce.back() = CloseAt();
    const ServerScript refusing =
        WithLogin({Greet("220 scripted.test ESMTP\r\n"), OnLine("250-scripted.test\r\n250 AUTH PLAIN\r\n"),
                   OnLine("221 2.0.0 Bye\r\n")},
                  "535 5.7.8 Authentication credentials invalid\r\n");
    ScriptedSmtpServer server({passesOnce, refusing}, Concurrent());
    AgentHandle agent = StartLoggingIn(server.Port(), "once right", clock);
    SpoolSome(*agent, 1);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 1; }));
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(5)));

    SpoolSome(*agent, 8);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("message failed") >= 1; }));
    // Every session that had set out has been refused, and all idle.
    std::this_thread::sleep_for(kSlowLogin + kTimeToMisbehave);
    ASSERT_TRUE(WaitUntil([&] { return clock.IsWaiting(); }));
    const std::size_t failed = log_.CountContaining("message failed");
    const std::size_t connections = server.ConnectionsAccepted();

    clock.Advance(seconds(kLoginRetryWaitSeconds + 1));
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("message failed") == failed + 1; }));
    std::this_thread::sleep_for(kSlowLogin + kTimeToMisbehave);
    EXPECT_EQ(server.ConnectionsAccepted(), connections + 1) << "sessions logged in at once after the hold";
    EXPECT_EQ(log_.CountContaining("message failed"), failed + 1);
}

// Once one login has passed, every session logs in and delivers at once.
TEST_F(AgentSessions, AfterTheFirstLoginPassesEverySessionLogsIn)
{
    constexpr std::uint32_t kMessages = 16;
    ServerScript accepting =
        WithLogin(AcceptingTransactions(kMessages), "235 2.7.0 Authentication successful\r\n");
    // Slow enough that one session alone could not take every message first.
    for (ServerStep& step : accepting)
        if (step.wait == ServerStep::Wait::Data)
            step.delay = milliseconds(50);
    ScriptedSmtpServer server({accepting}, Concurrent());
    AgentHandle agent = StartLoggingIn(server.Port(), "right");
    SpoolSome(*agent, kMessages);

    ASSERT_TRUE(WaitUntil([&] {
        return log_.CountContaining("successfully delivered") == kMessages;
    }, seconds(20)));
    EXPECT_GT(server.MostAtOnce(), 1u) << "the sessions after the first login overlapped";
    for (std::size_t connection = 0; connection < server.ConnectionsAccepted(); ++connection)
        EXPECT_NE(server.Received(connection).find("auth PLAIN "), std::string::npos) << connection;
}

// A server that takes two connections at once and turns the rest away:
// the sessions it turned away leave their messages to the two, and so does
// one that comes later while the two wait on their kept connections.
TEST_F(AgentSessions, ConnectionsBeyondWhatTheServerTakesFailNoMessageWhileOthersAreKept)
{
    constexpr std::uint32_t kBacklog = 8;
    constexpr std::uint32_t kLater = 6;
    ServerLimits limits = Concurrent();
    limits.mostOpen = 2;
    limits.turnedAway = {Greet("421 4.7.0 Too many connections, try later\r\n"),
                         OnLine("221 2.0.0 Bye\r\n")};
    ServerScript accepting = AcceptingTransactions(kBacklog + kLater);
    // Slow enough that every session connects while the first two work.
    accepting.front().delay = milliseconds(300);
    ScriptedSmtpServer server({accepting}, limits);
    AgentHandle agent = StartAgent(server.Port(), 4);
    SpoolSome(*agent, kBacklog);
    ASSERT_TRUE(WaitUntil([&] {
        return log_.CountContaining("successfully delivered") == kBacklog;
    }, seconds(20)));
    // Each alone, while the connections that carried the backlog are kept.
    for (std::uint32_t i = 1; i <= kLater; ++i) {
        SpoolSome(*agent, 1);
        ASSERT_TRUE(WaitUntil([&] {
            return log_.CountContaining("successfully delivered") == kBacklog + i;
        }, seconds(10))) << i;
    }
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
    EXPECT_EQ(log_.CountContaining("Too many connections"), 0u);
}

// Connections the server turned away: each said QUIT after the greeting.
std::size_t TurnedAway(const ScriptedSmtpServer& server)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < server.ConnectionsAccepted(); ++i)
        count += server.Received(i) == "QUIT\r\n" ? 1 : 0;
    return count;
}

// The lowered count holds for kFewerSessionsSeconds; then the full count is
// tried again, and a server that still turns sessions away fails no message.
TEST_F(AgentSessions, TheLoweredCountHoldsForAWhileThenTheFullCountIsTriedAgain)
{
    MovableClock clock;
    ServerLimits limits = Concurrent();
    limits.mostOpen = 2;
    limits.turnedAway = {Greet("421 4.7.0 Too many connections, try later\r\n"),
                         OnLine("221 2.0.0 Bye\r\n")};
    ServerScript accepting = AcceptingTransactions(20);
    accepting.front().delay = milliseconds(300);
    ScriptedSmtpServer server({accepting}, limits);
    AgentHandle agent = StartAgent(server.Port(), 4, clock);
    const auto deliverBatch = [&](std::size_t total) {
        SpoolSome(*agent, 4);
        return WaitUntil([&] { return log_.CountContaining("successfully delivered") == total; },
                         seconds(20));
    };
    // Lets every session idle past its kept connection's time, and the
    // server see each of them closed. A session that fixed its idle deadline
    // only after the clock moved needs the clock to move once more; three
    // more idle spans stay well within the minute of fewer sessions.
    const auto idleFor = [&](std::time_t span) {
        constexpr int kMostAdvances = 4;
        bool ended = false;
        for (int advance = 0; advance < kMostAdvances && !ended; ++advance) {
            ASSERT_TRUE(WaitUntil([&] { return clock.IsWaiting(); }));
            clock.Advance(seconds(span));
            ended = server.WaitForConnectionsEnded(server.ConnectionsAccepted(), seconds(5));
        }
        ASSERT_TRUE(ended);
    };

    ASSERT_TRUE(deliverBatch(4));
    const std::size_t turnedAway = TurnedAway(server);
    ASSERT_GE(turnedAway, 1u);

    idleFor(kIdleSessionSeconds);
    ASSERT_TRUE(deliverBatch(8));
    EXPECT_EQ(TurnedAway(server), turnedAway) << "two sessions within the minute";

    idleFor(kFewerSessionsSeconds);
    ASSERT_TRUE(deliverBatch(12));
    EXPECT_GT(TurnedAway(server), turnedAway) << "more than two sessions tried again";
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
}

// A stop while a message's end of data is held: the server never saw that
// end, so the message goes back undelivered and the next start delivers it.
TEST_F(AgentSessions, AStopWithAnEndHeldKeepsTheMessageForTheNextStart)
{
    const ServerStep envelope = OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n");
    ServerStep greeting = Greet("220 scripted.test ESMTP\r\n");
    greeting.held = 1;
    ServerStep lateEnvelope = envelope;
    // Time for the stop to come while the second message waits for it.
    lateEnvelope.delay = milliseconds(300);
    const ServerScript holding = {greeting, OnLine("250-scripted.test\r\n250 PIPELINING\r\n"),
                                  envelope, OnData("250 2.0.0 first queued\r\n"), lateEnvelope,
                                  OnData("250 2.0.0 second queued\r\n"),
                                  OnLine("221 2.0.0 Bye\r\n")};
    ScriptedSmtpServer server({holding, AcceptingTransactions(2)}, Concurrent());
    MailTransportAgent* agent = StartAgent(server.Port(), 1).release();
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("First"), id), 0);
    // The first attempt began alone; the next two wait behind it, so the
    // second one's end is held for the third.
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == 1; }));
    ASSERT_EQ(agent->Spool(SmallMessage("Second"), id), 0);
    ASSERT_EQ(agent->Spool(SmallMessage("Third"), id), 0);
    server.Release();
    ASSERT_TRUE(WaitUntil([&] {
        const std::string received = server.Received(0);
        return received.find("DATA\r\n") != received.rfind("DATA\r\n");
    }));

    agent->Destroy();
    const std::string first = server.Received(0);
    EXPECT_NE(first.find("Subject: Second"), std::string::npos) << "the text went out";
    EXPECT_EQ(first.find("\r\n.\r\n", first.find("Subject: Second")), std::string::npos)
        << "its end did not";
    EXPECT_EQ(log_.CountContaining("successfully delivered"), 1u);

    AgentHandle restarted = StartAgent(server.Port(), 1);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 3; },
                          seconds(10)));
    EXPECT_EQ(log_.CountContaining("Subject: Second"), 1u);
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
}

// The host stops while a connection waits open for the next message, after
// a delivery or after a refused transaction: either way it ends with QUIT.
TEST_F(AgentSessions, ADestroyEndsTheKeptConnectionWithQuit)
{
    const ServerScript refused = {Greet("220 scripted.test ESMTP\r\n"),
                                  OnLine("250-scripted.test\r\n250 8BITMIME\r\n"),
                                  OnLine("550 5.7.1 Not from you\r\n"), OnLine("250 2.0.0 Ok\r\n"),
                                  OnLine("221 2.0.0 Bye\r\n")};
    for (const ServerScript& script : {AcceptingTransactions(1), refused}) {
        ScriptedSmtpServer server({script});
        MailTransportAgent* agent = StartAgent(server.Port(), 1).release();
        std::uint32_t id = 0;
        ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
        ASSERT_TRUE(WaitUntil([&] {
            const std::string received = server.Received(0);
            return received.find("\r\n.\r\n") != std::string::npos ||
                   received.find("RSET\r\n") != std::string::npos;
        }));
        // The outcome is recorded once the reply came; the connection stays open.
        ASSERT_TRUE(WaitUntil([&] {
            std::int32_t status = kStatusWaiting;
            agent->GetStatus(id, status);
            return status != kStatusWaiting;
        }));
        agent->Destroy();
        ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(5)));
        const std::string received = server.Received(0);
        EXPECT_EQ(received.substr(received.size() - 6), "QUIT\r\n") << received;
    }
}

// With one session a 4yz at connect is a failed attempt, and the server is
// told unreachable with the reply, once.
TEST_F(AgentSessions, ASingleSessionTurnedAwayAtConnectFailsTheAttempt)
{
    ScriptedSmtpServer server({{Greet("421 4.7.0 Too many connections, try later\r\n"),
                                OnLine("221 2.0.0 Bye\r\n")}},
                              Concurrent());
    AgentHandle agent = StartAgent(server.Port(), 4);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(" unreachable (421 4.7.0 Too many connections") == 1; }));
    MessageState state;
    auto* queue = static_cast<IMessageQueue*>(agent->QueryService(kMessageQueueService));
    ASSERT_TRUE(WaitUntil([&] { return queue->GetState(id, state) == 0 && state.attempts == 1; }));
    EXPECT_EQ(log_.CountContaining("421 4.7.0 Too many connections"), 1u);
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
}

}  // namespace
}  // namespace mailagent::test
