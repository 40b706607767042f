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

struct FaultCase {
    const char* name;
    const char* plan;        // the first connection's fault; later ones behave
    bool delivered;          // at the first attempt
    const char* logText;     // in the failure entry, when it fails; '|' between alternatives
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

// What a peer that breaks at one step must lead to. A peer that closes the
// connection reads as an empty reply, which matches no code: the attempt
// fails and the response logged is empty. A close before the greeting races
// with EHLO: the HELO that follows the empty EHLO reply may no longer go out.
const FaultCase kFaultCases[] = {
    {"CloseBeforeGreeting", R"([{"fault":"close","at":"greeting"}])", false,
     "got response: .|got response: 554 Transaction failed: HELO send."},
    {"CloseAfterEhlo", R"([{"fault":"close","at":"ehlo"}])", false, "got response: ."},
    {"CloseAfterMailFrom", R"([{"fault":"close","at":"mail"}])", false, "got response: ."},
    {"CloseAfterData", R"([{"fault":"close","at":"data"}])", false, "got response: ."},
    {"CloseAfterEndOfData", R"([{"fault":"close","at":"eod"}])", false, "got response: ."},
    {"TransientMailFrom", R"([{"fault":"code","at":"mail","code":451}])", false,
     "got response: 451 Fault injected at mail"},
    {"RefusedRecipient", R"([{"fault":"code","at":"rcpt","code":550}])", false,
     "got response: 503 5.5.1 No valid recipients"},
    {"RefusedData", R"([{"fault":"code","at":"data","code":554}])", false,
     "got response: 554 Fault injected at data"},
    {"TransientEndOfData", R"([{"fault":"code","at":"eod","code":452}])", false,
     "got response: 452 Fault injected at eod"},
    {"PermanentEndOfData", R"([{"fault":"code","at":"eod","code":554}])", false,
     "got response: 554 Fault injected at eod"},
    {"GarbageForMailFrom", R"([{"fault":"garbage","at":"mail"}])", false, "got response: ?!"},
    {"GarbageForData", R"([{"fault":"garbage","at":"data"}])", false, "got response: ?!"},
    // The greeting is never judged, so a refusal there does not stop the send.
    {"RefusingGreeting", R"([{"fault":"code","at":"greeting","code":554}])", true, ""},
    {"EhloRefusedHeloAccepted", R"([{"fault":"code","at":"ehlo","code":502}])", true, ""},
    {"CloseInsteadOfQuitReply", R"([{"fault":"close","at":"quit"}])", true, ""},
    {"GreetingInOneBytePackets", R"([{"fault":"split","at":"greeting"}])", true, ""},
    {"EhloReplyInOneBytePackets", R"([{"fault":"split","at":"ehlo"}])", true, ""},
    {"EndOfDataReplyInOneBytePackets", R"([{"fault":"split","at":"eod"}])", true, ""},
    {"SlowServer", R"([{"fault":"slow","delay_ms":10}])", true, ""},
};

class MailHostFaults : public testing::TestWithParam<FaultCase> {};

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
    if (fault.delivered) {
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err << log;
        EXPECT_EQ(CountOf(log, "successfully delivered"), 1u) << log;
        EXPECT_EQ(server.MessageCount(), 1u);
    } else {
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err << log;
        EXPECT_EQ(CountOf(log, "message failed"), 1u) << log;
        EXPECT_TRUE(ContainsAnyOf(log, fault.logText)) << log;
        EXPECT_EQ(server.MessageCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(EachStep, MailHostFaults, testing::ValuesIn(kFaultCases),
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
    EXPECT_NE(host.Log().find("got response: 554 Transaction failed: server connect error."),
              std::string::npos)
        << host.Log();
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
