// The login hold outlives the agent that was refused: another agent on the
// same queue (another process, a sendmail's runner) with the same settings
// holds its logins until the hold ends, and new settings lift it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::seconds;

ServerScript RefusingLogin()
{
    return {Greet("220 scripted.test ESMTP\r\n"), OnLine("250-scripted.test\r\n250 AUTH PLAIN\r\n"),
            OnLine("535 5.7.8 Authentication credentials invalid\r\n"), OnLine("221 2.0.0 Bye\r\n")};
}

class SharedLoginHold : public testing::Test {
protected:
    AgentSettings LoggingIn(std::uint16_t port, const char* password)
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.connections = 1;
        settings.authType = 2;
        settings.userName = "user";
        settings.password = password;
        return settings;
    }

    AgentHandle Start()
    {
        AgentHandle agent = MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

TEST_F(SharedLoginHold, AnotherAgentWithTheSameSettingsHoldsItsLoginsAndNewSettingsLiftTheHold)
{
    ScriptedSmtpServer server({RefusingLogin()});
    AgentSettings settings = LoggingIn(server.Port(), "wrong");
    TempSettingsStore::Write(settings);
    std::int64_t until = 0;
    {
        AgentHandle first = Start();
        std::uint32_t id = 0;
        ASSERT_EQ(first->Spool(SmallMessage(), id), 0);
        ASSERT_TRUE(WaitUntil([&] { return QueueOf(*first).LoginHold(until) == 1 && clock_.IsWaiting(); }));
    }
    EXPECT_EQ(until, clock_.Now() + kLoginRetryWaitSeconds);

    AgentHandle second = Start();
    std::int64_t seen = 0;
    EXPECT_EQ(QueueOf(*second).LoginHold(seen), 1) << "the second agent did not see the first one's hold";
    EXPECT_EQ(seen, until);
    // Past the retry wait, well within the hold: the message waits, no login.
    for (int step = 0; step * kClockStep.count() <= (kRetryWaitSeconds + 1) * 1000; ++step) {
        ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
        clock_.Advance(kClockStep);
    }
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);

    settings.password = "mended";
    TempSettingsStore::Write(settings);
    AgentHandle third = Start();
    EXPECT_EQ(QueueOf(*third).LoginHold(seen), 0) << "new settings kept the hold";
}

// Without a login nothing is held, so nothing of it is made: no salt, no
// digest, and no start of the crypto library for a plain send.
TEST_F(SharedLoginHold, SettingsWithoutALoginMakeNoSaltAndShareNoHold)
{
    ScriptedSmtpServer server({AcceptingScript()});
    AgentSettings settings = LoggingIn(server.Port(), "secret");
    settings.authType = 0;
    TempSettingsStore::Write(settings);
    AgentHandle agent = Start();
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitUntil([&] {
        std::int32_t status = -1;
        return agent->GetStatus(id, status) == 0 && status == kStatusDelivered;
    }));
    agent.reset();
    const std::filesystem::path folder = store_.StateDir() / "mailagent";
    ASSERT_TRUE(std::filesystem::exists(folder / "queue.db"));
    Start().reset();  // the queue's folder there from the start
    EXPECT_FALSE(std::filesystem::exists(folder / "login.salt"));

    settings.authType = 2;
    TempSettingsStore::Write(settings);
    Start().reset();
    EXPECT_TRUE(std::filesystem::exists(folder / "login.salt")) << "a login shares its hold";
}

}  // namespace
}  // namespace mailagent::test
