// The agent delivering by MX against dnsmasq in a private network (see
// test_mx_support.h): a domain with a null MX is refused for good at the
// first attempt and never tried again, without holding back other domains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "ScriptedSmtpServer.h"
#include "test_mx_support.h"

namespace mailagent::mxtest {
namespace {

using std::chrono::seconds;

constexpr const char* kNullMxText = "556 5.1.10 Recipient address has null MX (for null.mx.test)";

class MxAgentAgainstDnsmasq : public DnsmasqSuite {
protected:
    // Delivery by MX (no server set), exchangers on `port`, one session.
    test::AgentHandle StartAgent(std::uint16_t port)
    {
        AgentSettings settings = test::LoopbackSettings(port);
        settings.serverName.clear();
        settings.connections = 1;
        test::TempSettingsStore::Write(settings);
        test::AgentHandle agent = test::MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    std::int32_t StatusOf(MailTransportAgent& agent, std::uint32_t id)
    {
        std::int32_t status = -1;
        agent.GetStatus(id, status);
        return status;
    }

    bool WaitForStatus(MailTransportAgent& agent, std::uint32_t id, std::int32_t wanted)
    {
        return test::WaitUntil([&] { return StatusOf(agent, id) == wanted && clock_.IsWaiting(); });
    }

    // Moves the clock once a thread sleeps, and waits until it looked at the
    // new time.
    void AdvanceAndLook(std::chrono::milliseconds step)
    {
        ASSERT_TRUE(test::WaitUntil([&] { return clock_.IsWaiting(); }));
        const std::uint64_t looks = clock_.Looks();
        clock_.Advance(step);
        ASSERT_TRUE(test::WaitUntil([&] { return clock_.Looks() > looks; }));
    }

    test::TempSettingsStore store_;
    test::CapturingLog log_;
    MovableClock clock_;
};

TEST_F(MxAgentAgainstDnsmasq, ANullMxDomainFailsAtOnceAndForGood)
{
    test::ScriptedSmtpServer server({test::AcceptingScript()});
    test::AgentHandle agent = StartAgent(server.Port());
    QueuedMessage message = test::SmallMessage("Null");
    message.to = "Nobody <rcpt@null.mx.test>";
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);

    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusFailed));
    EXPECT_EQ(log_.CountContaining("refused permanently"), 1u);
    EXPECT_EQ(log_.CountContaining(RefusedText(id, message.to, "Null", kNullMxText)), 1u);
    EXPECT_EQ(log_.CountContaining("message failed"), 0u) << "logged as one to try again";

    // Past the retry wait: no second attempt.
    AdvanceAndLook(seconds(61));
    EXPECT_EQ(StatusOf(*agent, id), kStatusFailed);
    EXPECT_EQ(log_.CountContaining("refused permanently"), 1u);
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
    EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

TEST_F(MxAgentAgainstDnsmasq, ANullMxRecipientIsDroppedAndTheOthersReceiveTheMessage)
{
    test::ScriptedSmtpServer server({test::AcceptingScript()});
    test::AgentHandle agent = StartAgent(server.Port());
    QueuedMessage message = test::SmallMessage("Both");
    message.to = "Somebody <a@one.mx.test>";
    message.cc = {"b@null.mx.test"};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);

    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    EXPECT_EQ(log_.CountContaining(RecipientRefusedText(id, "b@null.mx.test", kNullMxText)), 1u);
    EXPECT_EQ(log_.CountContaining("successfully delivered"), 1u);
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
}

}  // namespace
}  // namespace mailagent::mxtest
