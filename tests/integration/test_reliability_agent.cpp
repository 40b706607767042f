// The agent itself against a server that breaks at one step, with a clock the
// test moves: every fault ends in one logged failure, the message waits in
// the queue, and it is delivered once the server behaves again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "MailTransportAgent.h"
#include "Registry.h"
#include "SessionLimits.h"
#include "test_reliability_support.h"

namespace mailagent::reliability {
namespace {

// Each step of the test finishes in far less; a miss means the agent hung.
constexpr auto kStepLimit = 20s;
// A move of the clock far below the retry wait.
constexpr auto kClockStep = 200ms;
constexpr auto kPastRetryWait = std::chrono::seconds(kRetryWaitSeconds + 1);
// Short enough that a stalled server costs a test two seconds, long enough
// for a server that sends one byte every 10 ms.
constexpr SessionLimits kShortLimits{2s, 2s, 2s, 2s};
// A reply is cut at its buffer's size before it reaches the log.
constexpr std::size_t kLogLimit = 8192;

class CapturedLog : public Error_Handler {
public:
    std::size_t Count(const std::string& text) const
    {
        std::lock_guard lock(mutex_);
        return CountOf(all_, text);
    }
    std::string All() const
    {
        std::lock_guard lock(mutex_);
        return all_;
    }

protected:
    void Emit(Enum_Status, std::string_view text) override
    {
        std::lock_guard lock(mutex_);
        all_.append(text).append("\n");
    }

private:
    mutable std::mutex mutex_;
    std::string all_;
};

class AgentAgainstFaults : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", store_.Path().c_str(), 1);
        setenv("XDG_STATE_HOME", store_.Path().c_str(), 1);
    }

    void UseServer(std::uint16_t port)
    {
        Registry* settings = Registry::Create("SMTP Mail Server", ARegistry::ReadWrite, nullptr);
        ASSERT_NE(settings, nullptr);
        settings->WriteBool("Use Send Mailer", true);
        settings->WriteString("Server Name", "127.0.0.1");
        settings->WriteInt("Server Port", port);
        settings->WriteString("Send Mail From", "Reliability <reliability@example.test>");
        settings->WriteInt("Authentication Type", 0);
        Object::Destruct(settings);
    }

    MailTransportAgent& StartAgent()
    {
        agent_ = new MailTransportAgent(&log_, {}, clock_);
        EXPECT_EQ(agent_->Init(), 0) << log_.All();
        return *agent_;
    }

    std::uint32_t SpoolOne(const std::string& subject)
    {
        QueuedMessage message;
        message.to = "Receiver <receiver@example.test>";
        message.subject = subject;
        message.body = "Body of " + subject + "\n";
        std::uint32_t id = 0;
        EXPECT_EQ(agent_->Spool(message, id), 0) << log_.All();
        return id;
    }

    // Moves the clock in small steps until `condition` holds.
    bool AdvanceUntil(const std::function<bool()>& condition)
    {
        return WaitUntil(
            [&] {
                clock_.Advance(kClockStep);
                return condition();
            },
            kStepLimit);
    }

    void TearDown() override
    {
        if (agent_ != nullptr) {
            auto started = std::chrono::steady_clock::now();
            agent_->Destroy();
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "Destroy took too long";
        }
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_STATE_HOME");
    }

    ScopedSessionLimitsForTesting limits_{kShortLimits};
    TempDir store_;
    CapturedLog log_;
    MovableClock clock_;
    MailTransportAgent* agent_ = nullptr;
};

std::vector<StepFault> FaultsEnding(FaultEnd end)
{
    std::vector<StepFault> chosen;
    for (const StepFault& fault : kStepFaults)
        if (fault.end == end)
            chosen.push_back(fault);
    return chosen;
}

class AgentFaults : public AgentAgainstFaults, public testing::WithParamInterface<StepFault> {};

TEST_P(AgentFaults, FailedAttemptWaitsAndIsDeliveredWhenTheServerBehaves)
{
    const auto& fault = GetParam();
    FaultSmtpServer server(fault.plan);
    UseServer(server.Port());
    auto& agent = StartAgent();
    auto id = SpoolOne(fault.name);

    ASSERT_TRUE(AdvanceUntil([&] { return FailureLines(log_.All()) == 1; })) << log_.All();
    EXPECT_TRUE(ContainsAnyOf(log_.All(), fault.logText)) << log_.All();
    EXPECT_LT(log_.All().size(), kLogLimit) << "server text flooded the log";
    std::int32_t status = -1;
    ASSERT_EQ(agent.GetStatus(id, status), 0);
    EXPECT_EQ(status, kStatusWaiting) << "a message that will be tried again reads waiting at once";
    EXPECT_EQ(server.MessageCount(), fault.copies - 1);

    clock_.Advance(kPastRetryWait);
    ASSERT_TRUE(AdvanceUntil([&] { return log_.Count("successfully delivered") == 1; })) << log_.All();
    ASSERT_EQ(agent.GetStatus(id, status), 0);
    EXPECT_EQ(status, kStatusDelivered);
    EXPECT_EQ(FailureLines(log_.All()), 1u) << log_.All();
    ASSERT_TRUE(WaitUntil([&] { return server.MessageCount() == fault.copies; }, kStepLimit));
    for (const auto& kept : server.Messages())
        EXPECT_NE(kept.data.find(std::string("Body of ") + fault.name), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EachFault, AgentFaults, testing::ValuesIn(FaultsEnding(FaultEnd::Retried)),
                         [](const auto& info) { return std::string(info.param.name); });

class AgentRefusals : public AgentAgainstFaults, public testing::WithParamInterface<StepFault> {};

// RFC 5321 4.2.1: a request refused with 5yz is not repeated. One attempt,
// out of the queue, and nothing more after the retry wait.
TEST_P(AgentRefusals, PermanentRefusalEndsTheMessageAtItsFirstAttempt)
{
    const auto& fault = GetParam();
    FaultSmtpServer server(fault.plan);
    UseServer(server.Port());
    auto& agent = StartAgent();
    auto id = SpoolOne(fault.name);

    ASSERT_TRUE(AdvanceUntil([&] { return log_.Count("refused permanently") == 1; })) << log_.All();
    EXPECT_NE(log_.All().find("Mail Transport Agent message refused permanently (ID: " + std::to_string(id) +
                              ", To: Receiver <receiver@example.test>, Subject: " + fault.name +
                              "), got response: "),
              std::string::npos)
        << log_.All();
    EXPECT_TRUE(ContainsAnyOf(log_.All(), fault.logText)) << log_.All();
    std::int32_t status = -1;
    ASSERT_EQ(agent.GetStatus(id, status), 0);
    EXPECT_EQ(status, kStatusFailed);

    clock_.Advance(kPastRetryWait);
    EXPECT_FALSE(WaitUntil(
        [&] {
            clock_.Advance(kClockStep);
            return server.FinishedConnections() > 1;
        },
        1s))
        << "a permanent refusal was tried again";
    EXPECT_EQ(log_.Count("message failed"), 0u) << log_.All();
    EXPECT_EQ(server.MessageCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, AgentRefusals, testing::ValuesIn(FaultsEnding(FaultEnd::Refused)),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that swallows everything and never answers must not keep Destroy
// waiting for the dialogue's time limits.
TEST_F(AgentAgainstFaults, DestroyCancelsAnAttemptStalledBeforeAnyByte)
{
    FaultSmtpServer server(R"([{"fault":"stall","at":"greeting","seconds":60}])");
    UseServer(server.Port());
    StartAgent();
    SpoolOne("Stalled");
    ASSERT_TRUE(AdvanceUntil([&] { return server.FinishedConnections() == 0 && log_.Count("spooled") == 1; }));
    // Give the delivery thread time to connect and sit in the greeting wait.
    std::this_thread::sleep_for(500ms);

    auto started = std::chrono::steady_clock::now();
    agent_->Destroy();
    agent_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace mailagent::reliability
