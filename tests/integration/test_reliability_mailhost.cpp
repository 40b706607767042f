// mailhost against a server that breaks at each step of the dialogue: the
// host never crashes or hangs, the log names the step that failed, and a
// message whose attempt failed is delivered once the server behaves again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "test_reliability_support.h"
#include "TestSupport.h"

namespace mailagent::reliability {
namespace {

// A failed attempt ends in well under a second; the rest is mailhost's wait.
constexpr int kShortWaitSeconds = 6;
// The agent tries a failed message again a minute after the attempt began.
constexpr int kRetryWaitSeconds = 100;
constexpr auto kRunMargin = 30s;

std::vector<std::string> SendArgs(const std::string& subject, int waitSeconds)
{
    return {"send", "--to", "Receiver <receiver@example.test>", "--subject", subject, "--body",
            "Line one.\n.Line with a dot.\nLast line.\n", "--wait", std::to_string(waitSeconds)};
}

// The stalls need the shortened limits of an in-process agent; mailhost has
// the real ones.
std::vector<StepFault> QuickFaults()
{
    std::vector<StepFault> quick;
    for (const StepFault& fault : kStepFaults)
        if (!fault.needsShortLimits)
            quick.push_back(fault);
    return quick;
}

class MailHostFaults : public testing::TestWithParam<StepFault> {};

TEST_P(MailHostFaults, FirstAttemptEndsAsTheStepDemands)
{
    const auto& fault = GetParam();
    FaultSmtpServer server(fault.plan);
    MailHost host;
    host.UseServer(server.Port());

    auto result = host.Run(SendArgs(fault.name, kShortWaitSeconds), kShortWaitSeconds * 1s + kRunMargin);

    ASSERT_FALSE(result.timedOut) << "mailhost hung";
    ASSERT_EQ(result.signal, 0) << "mailhost crashed: " << result.err;
    auto log = host.Log();
    switch (fault.end) {
    case FaultEnd::Delivered:
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err << log;
        EXPECT_EQ(CountOf(log, "successfully delivered"), 1u) << log;
        EXPECT_EQ(server.MessageCount(), 1u);
        break;
    case FaultEnd::Retried:
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err << log;
        EXPECT_EQ(FailureLines(log), 1u) << log;
        EXPECT_TRUE(ContainsAnyOf(log, fault.logText)) << log;
        EXPECT_EQ(server.MessageCount(), fault.copies - 1);
        break;
    case FaultEnd::Refused:
        // Said at once, so mailhost does not wait for a retry that never comes.
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err << log;
        EXPECT_LT(result.took, kShortWaitSeconds * 1s) << log;
        EXPECT_EQ(CountOf(log, "message refused permanently"), 1u) << log;
        EXPECT_EQ(CountOf(log, "message failed"), 0u) << log;
        EXPECT_TRUE(ContainsAnyOf(log, fault.logText)) << log;
        EXPECT_NE(result.err.find("was refused permanently"), std::string::npos) << result.err;
        EXPECT_EQ(server.MessageCount(), 0u);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EachStep, MailHostFaults, testing::ValuesIn(QuickFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

std::uint16_t ClosedPort()
{
    return test::FreeLoopbackPort();
}

TEST(MailHostServerDown, ConnectRefusedIsLoggedAndTheHostEndsAtItsWait)
{
    MailHost host;
    host.UseServer(ClosedPort());

    auto result = host.Run(SendArgs("Nobody listens", kShortWaitSeconds), kShortWaitSeconds * 1s + kRunMargin);

    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(host.Log().find(" unreachable (127.0.0.1 port "), std::string::npos) << host.Log();
    EXPECT_EQ(CountOf(host.Log(), "message failed"), 0u) << host.Log();
}

// The server takes the message but its 250 never arrives; the agent cannot
// tell that from a lost message, sends it again, and the server has it twice.
// A plain failure before the data is sent leaves exactly one copy.
TEST(MailHostRetry, FailedMessagesAreDeliveredOnceTheServerBehaves)
{
    FaultSmtpServer server(R"([{"fault":"drop_250"},{"fault":"close","at":"mail"}])");
    MailHost host;
    host.UseServer(server.Port());
    WriteFile(host.Scratch() / "batch.jsonl",
              R"({"to":"one@example.test","subject":"Reply lost","body":"first\n"})"
              "\n"
              R"({"to":"two@example.test","subject":"Closed early","body":"second\n"})"
              "\n");

    auto result = host.Run({"send", "--batch", host.Scratch() / "batch.jsonl", "--wait",
                            std::to_string(kRetryWaitSeconds)},
                           kRetryWaitSeconds * 1s + kRunMargin);

    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.signal, 0) << result.err;
    auto log = host.Log();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err << log;
    EXPECT_EQ(CountOf(log, "message failed"), 2u) << log;
    EXPECT_EQ(CountOf(log, "successfully delivered"), 2u) << log;

    std::size_t first = 0, second = 0, unacknowledged = 0;
    for (const auto& kept : server.Messages()) {
        first += kept.data.find("first") != std::string::npos;
        second += kept.data.find("second") != std::string::npos;
        unacknowledged += kept.envelope.find("\"acknowledged\": false") != std::string::npos;
    }
    // The batch is spooled from several threads, so either message may meet
    // the first connection: that one is kept twice (the copy whose 250 was
    // lost, and the retry), the other once.
    EXPECT_EQ(std::min(first, second), 1u);
    EXPECT_EQ(std::max(first, second), 2u);
    EXPECT_EQ(unacknowledged, 1u);
}

}  // namespace
}  // namespace mailagent::reliability
