// The transaction engine fed replies without a socket: the windows it asks
// to send, how it judges each reply, and where it ends, in lock-step (a
// window of one command) and pipelined (a window of the group) alike.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "TransactionEngine.h"

namespace mailagent {
namespace {

const std::string kMail = "MAIL FROM:<from@example.org>\r\n";
const std::string kRcptA = "RCPT TO:<a@example.org>\r\n";
const std::string kRcptB = "RCPT TO:<b@example.org>\r\n";
const std::string kData = "DATA\r\n";

struct DrivenRun {
    std::vector<std::string> windows;
    EnvelopeStep end = EnvelopeStep::Send;
    std::size_t repliesLeft = 0;
};

// Sends what the engine asks and feeds it the replies in order.
DrivenRun Drive(TransactionEngine& engine, std::deque<std::string> replies)
{
    DrivenRun run;
    EnvelopeStep step = EnvelopeStep::Send;
    while (step == EnvelopeStep::Send || step == EnvelopeStep::Read) {
        if (step == EnvelopeStep::Send) {
            run.windows.push_back(engine.Window());
            step = EnvelopeStep::Read;
            continue;
        }
        if (replies.empty()) {
            ADD_FAILURE() << "the engine waits for a reply the script has not";
            break;
        }
        const std::string text = replies.front();
        replies.pop_front();
        step = engine.HandleReply(Reply{std::stoi(text.substr(0, 3)), text});
    }
    run.end = step;
    run.repliesLeft = replies.size();
    return run;
}

Capabilities Offering(bool pipelining)
{
    return Capabilities::FromEhloText(pipelining ? "250-mx\r\n250 PIPELINING\r\n" : "250 mx\r\n");
}

DeliveryOutcome TwoRecipients()
{
    DeliveryOutcome outcome;
    outcome.recipients = {{"a@example.org", RecipientFate::Pending, 0, {}, {}},
                          {"b@example.org", RecipientFate::Pending, 0, {}, {}}};
    return outcome;
}

struct EngineCase {
    const char* name;
    // The replies to MAIL FROM, the two RCPT TO and DATA, as far as they come.
    std::vector<std::string> replies;
    std::vector<std::string> lockStepWindows;
    EnvelopeStep end;
    EnvelopeVerdict verdict;
    std::vector<int> recipientCodes;
    Stage stage;  // where the outcome ends
    int code;
};

void PrintTo(const EngineCase& c, std::ostream* os)
{
    *os << c.name;
}

class EnvelopeEngine : public ::testing::TestWithParam<EngineCase> {};

// In lock-step the engine sends one command per reply and stops at the
// first that decides; pipelined, it sends the group at once and reads every
// reply before it decides. Both end alike.
TEST_P(EnvelopeEngine, EndsAlikeInLockStepAndPipelined)
{
    const EngineCase& c = GetParam();
    for (const bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "lock-step");
        DeliveryOutcome outcome = TwoRecipients();
        TransactionEngine engine(outcome, {0, 1}, {"from@example.org", {}, {}, {}}, Offering(pipelining));
        std::deque<std::string> replies(c.replies.begin(), c.replies.end());
        if (!pipelining) {
            replies.resize(c.lockStepWindows.size());
        }
        const DrivenRun run = Drive(engine, replies);
        if (pipelining) {
            EXPECT_EQ(run.windows, std::vector<std::string>{kMail + kRcptA + kRcptB + kData});
        } else {
            EXPECT_EQ(run.windows, c.lockStepWindows);
        }
        EXPECT_EQ(run.repliesLeft, 0u);
        EXPECT_EQ(run.end, c.end);
        EXPECT_EQ(engine.Verdict(), c.verdict);
        EXPECT_EQ(outcome.recipients[0].code, c.recipientCodes[0]);
        EXPECT_EQ(outcome.recipients[1].code, c.recipientCodes[1]);
        EXPECT_EQ(outcome.stage, c.stage);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.origin, ReplyOrigin::Server);
    }
}

const std::string k250 = "250 ok\r\n";
const std::string k354 = "354 go\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, EnvelopeEngine,
    ::testing::Values(
        EngineCase{"AllTaken", {k250, k250, k250, k354}, {kMail, kRcptA, kRcptB, kData},
                   EnvelopeStep::SendMessage, EnvelopeVerdict::Open, {250, 250}, Stage::Data, 354},
        EngineCase{"OneRecipientRefused", {k250, "550 5.1.1 no\r\n", k250, k354},
                   {kMail, kRcptA, kRcptB, kData}, EnvelopeStep::SendMessage, EnvelopeVerdict::Open,
                   {550, 250}, Stage::Data, 354},
        // The replies after a refused sender answer nothing: no recipient's.
        EngineCase{"SenderRefused", {"550 5.7.1 not you\r\n", "503 no\r\n", "503 no\r\n", "503 no\r\n"},
                   {kMail}, EnvelopeStep::Leave, EnvelopeVerdict::Refused, {0, 0}, Stage::MailFrom, 550},
        EngineCase{"EveryRecipientRefused", {k250, "550 no\r\n", "451 later\r\n", "554 no rcpt\r\n"},
                   {kMail, kRcptA, kRcptB}, EnvelopeStep::Leave, EnvelopeVerdict::NoVerdict,
                   {550, 451}, Stage::RcptTo, 451},
        EngineCase{"DataRefused", {k250, k250, k250, "554 5.5.0 no\r\n"}, {kMail, kRcptA, kRcptB, kData},
                   EnvelopeStep::Leave, EnvelopeVerdict::Refused, {250, 250}, Stage::Data, 554},
        EngineCase{"DataAnsweredWith250", {k250, k250, k250, k250}, {kMail, kRcptA, kRcptB, kData},
                   EnvelopeStep::Leave, EnvelopeVerdict::Refused, {250, 250}, Stage::Data, 250}),
    [](const auto& info) { return std::string(info.param.name); });

// A 421 closes the channel: nothing more is sent or read, in either mode.
TEST(EnvelopeEngineClosing, A421EndsItAtOnce)
{
    for (const bool pipelining : {false, true}) {
        DeliveryOutcome outcome = TwoRecipients();
        TransactionEngine engine(outcome, {0, 1}, {"from@example.org", {}, {}, {}}, Offering(pipelining));
        const DrivenRun run = Drive(engine, {k250, "421 4.3.2 closing\r\n", k250, k354});
        EXPECT_EQ(run.end, EnvelopeStep::Closed);
        EXPECT_EQ(run.repliesLeft, 2u) << "the rest answers nothing";
        EXPECT_EQ(engine.Verdict(), EnvelopeVerdict::NoVerdict);
        EXPECT_EQ(outcome.stage, Stage::RcptTo);
        EXPECT_EQ(outcome.code, 421);
    }
}

// What the session reads each reply with: the stage of the oldest command
// unanswered.
TEST(EnvelopeEngineStages, EachReplyIsReadForTheCommandItAnswers)
{
    DeliveryOutcome outcome = TwoRecipients();
    TransactionEngine engine(outcome, {0, 1}, {}, Offering(true));
    EXPECT_EQ(engine.WindowStage(), Stage::MailFrom);
    EXPECT_EQ(engine.Window(), "MAIL FROM:<>\r\n" + kRcptA + kRcptB + kData) << "the null sender";
    EXPECT_TRUE(engine.WindowWasGroup());
    std::vector<Stage> stages;
    for (const std::string& reply : {k250, k250, k250}) {
        stages.push_back(engine.AwaitedStage());
        EXPECT_EQ(engine.HandleReply(Reply{250, reply}), EnvelopeStep::Read);
    }
    stages.push_back(engine.AwaitedStage());
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::MailFrom, Stage::RcptTo, Stage::RcptTo, Stage::Data}));
    EXPECT_EQ(engine.HandleReply(Reply{354, k354}), EnvelopeStep::SendMessage);
    EXPECT_TRUE(engine.DataOpen());
}

}  // namespace
}  // namespace mailagent
