// What a start finds waiting in the queue file is delivered without a
// Spool: a message an earlier run's stop cut at once, one kept for its retry
// when its minute is up or on a Flush. No delivery thread runs before there
// is work, so these show that the work found at Init starts one.
#include <gtest/gtest.h>

#include <thread>

#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::seconds;

ServerScript DeferringScript()
{
    return {Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n"),
            OnLine("451 4.3.0 Try again later\r\n"), OnLine("221 2.0.0 Bye\r\n")};
}

class AgentRestart : public ::testing::Test {
protected:
    AgentHandle StartAgent(std::uint16_t port)
    {
        TempSettingsStore::Write(LoopbackSettings(port));
        AgentHandle agent = MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    bool WaitForStatus(MailTransportAgent& agent, std::uint32_t id, std::int32_t wanted)
    {
        return WaitUntil([&] { return StatusOf(agent, id) == wanted && clock_.IsWaiting(); });
    }

    bool WaitForFailedAttempts(std::size_t count)
    {
        return WaitUntil([&] { return log_.CountContaining("message failed") == count && clock_.IsWaiting(); });
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

// An attempt the stop cut leaves its message due at once: the next start
// sends it without a Spool and without the clock moving.
TEST_F(AgentRestart, AMessageCutAtTheStopIsSentByTheNextInitAlone)
{
    ScriptedSmtpServer server({{StallAt()}, AcceptingScript()});
    {
        AgentHandle first = StartAgent(server.Port());
        std::uint32_t id = 0;
        ASSERT_EQ(first->Spool(SmallMessage("Cut"), id), 0);
        ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == 1; }));
    }
    AgentHandle second = StartAgent(server.Port());
    EXPECT_TRUE(WaitForStatus(*second, 1, kStatusDelivered));
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
}

// A message kept for its retry is waited for by the next start with nothing
// spooled: tried when its minute is up, and again at once on a Flush.
TEST_F(AgentRestart, ARetryKeptForTheNextInitFiresWhenDueAndOnAFlush)
{
    ScriptedSmtpServer server({DeferringScript(), DeferringScript(), AcceptingScript()});
    {
        AgentHandle first = StartAgent(server.Port());
        std::uint32_t id = 0;
        ASSERT_EQ(first->Spool(SmallMessage("Kept"), id), 0);
        ASSERT_TRUE(WaitForFailedAttempts(1));
    }
    AgentHandle second = StartAgent(server.Port());
    ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); })) << "a thread waits for the retry";
    std::this_thread::sleep_for(kTimeToMisbehave);
    EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "not before its minute";
    clock_.Advance(seconds(kRetryWaitSeconds));
    ASSERT_TRUE(WaitForFailedAttempts(2));
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    // The connection kept after the refusal idles out first: the Flush's
    // attempt opens a new one.
    clock_.Advance(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(2, seconds(10)));
    ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));

    ASSERT_EQ(QueueOf(*second).Flush(), 0);
    EXPECT_TRUE(WaitForStatus(*second, 1, kStatusDelivered));
    EXPECT_EQ(server.ConnectionsAccepted(), 3u);
}

}  // namespace
}  // namespace mailagent::test
