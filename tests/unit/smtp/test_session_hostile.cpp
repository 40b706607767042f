// Servers that answer out of step or refuse in awkward places: every
// recipient refused in a pipelined group, replies nobody asked for, a 421 in
// the middle of a group or to a held end of data. The session stops at the
// first break, matches no reply to the wrong command, counts no message
// delivered without its own reply to the end of data, and sends no message
// text the server did not ask for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "KeptSession.h"
#include "ScriptedSmtpServer.h"
#include "SessionLimits.h"
#include "SmtpMailer.h"
#include "SmtpSession.h"
#include "test_session_steps.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using namespace test;  // the scripted server and its steps
using Wait = ServerStep::Wait;

const ServerStep kEnvelopeAccepted = OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n");

// Short, so that a server that stops answering ends a test quickly.
ServerLimits QuickServer()
{
    ServerLimits limits;
    limits.wait = 1500ms;
    return limits;
}
const ServerLimits kQuickServer = QuickServer();

std::size_t Count(const std::string& haystack, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class HostileServer : public ::testing::Test {
protected:
    ScopedSessionLimitsForTesting limits_{{2s, 2s, 2s, 2s}};
    std::stop_source stop_;
};

struct AllRefusedCase {
    const char* name;
    std::string rcptReplies;  // for to@ and b@
    std::string dataReply;
    std::vector<RecipientFate> fates;
};

void PrintTo(const AllRefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class EveryRecipientRefused : public HostileServer,
                              public ::testing::WithParamInterface<AllRefusedCase> {};

// RFC 2920 3.1: with no recipient, DATA fails; a server that opens it anyway
// gets a lone end of data and nothing of the message.
TEST_P(EveryRecipientRefused, NoMessageTextGoesOutAndEachFateIsItsRecipientsReply)
{
    const AllRefusedCase& c = GetParam();
    const bool dataOpened = c.dataReply.starts_with("354");
    ServerScript script{kGreeting, kEhloPipelining,
                        OnLines(4, "250 sender ok\r\n" + c.rcptReplies + c.dataReply)};
    script.push_back(dataOpened ? OnLine("554 5.5.1 no valid recipients\r\n") : kBye);
    script.push_back(kBye);
    ScriptedSmtpServer server({script}, kQuickServer);
    const auto mailer = MakeMailer(server.Port(), {"b@example.org"});
    mailer->Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));

    const std::string received = server.Received(0);
    EXPECT_EQ(received.find(kBody), std::string::npos) << received;
    EXPECT_EQ(received.find("Subject:"), std::string::npos) << received;
    const std::vector<std::string> reads = server.Reads(0);
    ASSERT_GE(reads.size(), 3u);
    if (dataOpened) {
        EXPECT_EQ(reads[2], ".\r\n");
    }
    EXPECT_EQ(reads.back(), "QUIT\r\n");
    const DeliveryOutcome& outcome = mailer->GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(outcome.recipients[i].fate, c.fates[i]) << i;
    }
    EXPECT_EQ(outcome.Count(RecipientFate::Accepted), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EveryRecipientRefused,
    ::testing::Values(
        AllRefusedCase{"DataRefused",
                       "550 5.1.1 no a\r\n550 5.1.1 no b\r\n",
                       "554 5.5.1 no valid recipients\r\n",
                       {RecipientFate::Refused, RecipientFate::Refused}},
        AllRefusedCase{"DataRefusedOneLater",
                       "450 4.2.0 a later\r\n550 5.1.1 no b\r\n",
                       "503 5.5.1 no recipients\r\n",
                       {RecipientFate::Pending, RecipientFate::Refused}},
        AllRefusedCase{"DataOpenedAnyway",
                       "550 5.1.1 no a\r\n550 5.1.1 no b\r\n",
                       "354 go ahead\r\n",
                       {RecipientFate::Refused, RecipientFate::Refused}},
        AllRefusedCase{"DataOpenedAnywayOneLater",
                       "550 5.1.1 no a\r\n451 4.3.0 b later\r\n",
                       "354 go ahead\r\n",
                       {RecipientFate::Refused, RecipientFate::Pending}}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutOfStepCase {
    const char* name;
    ServerScript script;
};

void PrintTo(const OutOfStepCase& c, std::ostream* os)
{
    *os << c.name;
}

class RepliesOutOfStep : public HostileServer,
                         public ::testing::WithParamInterface<OutOfStepCase> {};

// A reply nobody asked for would be read as the next command's: the session
// ends at the first sign of it, before any message text goes out.
TEST_P(RepliesOutOfStep, EndTheSessionBeforeTheMessageText)
{
    ScriptedSmtpServer server({GetParam().script}, kQuickServer);
    KeptSession kept(stop_.get_token());
    const auto mailer = MakeMailer(server.Port());
    mailer->Send({}, &kept);
    EXPECT_FALSE(kept.IsOpen());
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));

    const DeliveryOutcome& outcome = mailer->GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 1u);
    EXPECT_EQ(outcome.recipients[0].fate, RecipientFate::Pending);
    EXPECT_EQ(outcome.origin, ReplyOrigin::Mailer) << OutcomeText(outcome);
    EXPECT_EQ(server.Received(0).find(kBody), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RepliesOutOfStep,
    ::testing::Values(
        OutOfStepCase{"ExtraLineAfterThePipelinedGroup",
                      {kGreeting, kEhloPipelining,
                       OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n250 2.0.0 queued early\r\n"),
                       kQueued, kBye}},
        OutOfStepCase{"GreetingInTheMiddleOfTheGroup",
                      {kGreeting, kEhloPipelining,
                       OnLines(3, "250 ok\r\n220 scripted ESMTP\r\n250 ok\r\n354 go ahead\r\n"),
                       kQueued, kBye}},
        OutOfStepCase{"ExtraLineAfterMailFrom",
                      {kGreeting, kEhloPlain, OnLine("250 ok\r\n250 ok\r\n"), kOk, kGoAhead,
                       kQueued, kBye}},
        OutOfStepCase{"TwoGreetings",
                      {Greet("220 scripted ESMTP\r\n220 scripted again\r\n"), kEhloPlain, kOk, kOk,
                       kGoAhead, kQueued, kBye}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two replies to one end of data: which is the message's cannot be told, so
// it is not counted delivered; it is tried again (at least once, never lost).
TEST_F(HostileServer, TwoRepliesToTheEndOfDataDeliverNothing)
{
    ScriptedSmtpServer server({{kGreeting, kEhloPlain, kOk, kOk, kGoAhead,
                                OnData("250 queued\r\n554 5.7.1 rejected after all\r\n"), kBye}},
                              kQuickServer);
    KeptSession kept(stop_.get_token());
    const auto mailer = MakeMailer(server.Port());
    mailer->Send({}, &kept);
    const DeliveryOutcome& outcome = mailer->GetOutcome();
    EXPECT_EQ(outcome.recipients.at(0).fate, RecipientFate::Pending) << outcome.text;
    EXPECT_EQ(outcome.stage, Stage::Message);
    EXPECT_FALSE(kept.IsOpen());
}

// Each byte its own packet: the replies still answer their own commands.
TEST_F(HostileServer, RepliesCutAtEveryByteAnswerTheirCommands)
{
    const std::string replies = "250-sender\r\n250 ok\r\n250-a\r\n250 ok\r\n550-no\r\n550 5.1.1 b\r\n"
                                "354 go ahead\r\n";
    std::vector<std::string> packets;
    for (const char c : replies) {
        packets.emplace_back(1, c);
    }
    ServerStep envelope = InPackets(OnLines(4, ""), packets);
    envelope.packetGap = 1ms;
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining, envelope, kQueued, kBye}});
    const auto mailer = MakeMailer(server.Port(), {"b@example.org"});
    mailer->Send();
    const DeliveryOutcome& outcome = mailer->GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 2u);
    EXPECT_EQ(outcome.recipients[0].fate, RecipientFate::Accepted);
    EXPECT_EQ(outcome.recipients[1].fate, RecipientFate::Refused);
    EXPECT_EQ(outcome.recipients[1].code, 550);
    EXPECT_EQ(outcome.stage, Stage::Message);
}

struct ClosingCase {
    const char* name;
    std::string replies;  // to MAIL FROM, two RCPT TO and DATA
};

void PrintTo(const ClosingCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClosingInTheGroup : public HostileServer,
                          public ::testing::WithParamInterface<ClosingCase> {};

// A 421 closes the channel (RFC 5321 3.8): what follows it answers nothing,
// even from a server that goes on talking.
TEST_P(ClosingInTheGroup, EndsTheSessionThereAndLeavesEveryRecipientPending)
{
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining, OnLines(4, GetParam().replies), kQueued,
                                kBye}},
                              kQuickServer);
    const auto mailer = MakeMailer(server.Port(), {"b@example.org"});
    mailer->Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(server.Received(0).find(kBody), std::string::npos);
    const DeliveryOutcome& outcome = mailer->GetOutcome();
    EXPECT_EQ(outcome.code, 421);
    EXPECT_EQ(outcome.origin, ReplyOrigin::Server);
    for (const RecipientOutcome& recipient : outcome.recipients) {
        EXPECT_EQ(recipient.fate, RecipientFate::Pending) << recipient.address;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ClosingInTheGroup,
    ::testing::Values(ClosingCase{"AtMailFrom", "421 4.3.2 closing\r\n250 ok\r\n250 ok\r\n354 go\r\n"},
                      ClosingCase{"AtTheFirstRecipient",
                                  "250 ok\r\n421 4.3.2 closing\r\n250 ok\r\n354 go\r\n"},
                      ClosingCase{"AtData", "250 ok\r\n250 ok\r\n250 ok\r\n421 4.3.2 closing\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fewer replies than commands: the first missing one ends the session at
// its time limit, and the rest of the group answers nothing.
TEST_F(HostileServer, APipelinedGroupAnsweredInPartEndsAtTheFirstMissingReply)
{
    ServerStep partly = OnLines(3, "250 sender ok\r\n");
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining, partly, test::StallAt()}});
    const auto mailer = MakeMailer(server.Port());
    mailer->Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const DeliveryOutcome& outcome = mailer->GetOutcome();
    EXPECT_EQ(outcome.stage, Stage::RcptTo);
    EXPECT_EQ(outcome.origin, ReplyOrigin::Mailer);
    EXPECT_EQ(outcome.local.cause, LocalCause::ReceiveBroke);
    EXPECT_NE(outcome.local.detail.find("timed out"), std::string::npos) << OutcomeText(outcome);
    EXPECT_EQ(outcome.recipients.at(0).fate, RecipientFate::Pending);
    EXPECT_EQ(server.Received(0).find(kBody), std::string::npos);
}

// A 421 to the end of data ends that connection: the next message goes on a
// fresh one, not after the server said it was closing.
TEST_F(HostileServer, AClosingReplyToTheEndOfDataIsNotReused)
{
    ScriptedSmtpServer server({{kGreeting, kEhloPlain, kOk, kOk, kGoAhead,
                                OnData("421 4.3.2 closing\r\n"), kOk, kOk, kGoAhead, kQueued, kBye},
                               AcceptingScript()},
                              kQuickServer);
    KeptSession kept(stop_.get_token());
    const auto first = MakeMailer(server.Port());
    first->Send({}, &kept);
    EXPECT_EQ(first->GetOutcome().recipients.at(0).fate, RecipientFate::Pending);
    EXPECT_FALSE(kept.IsOpen());
    const auto second = MakeMailer(server.Port());
    second->Send({}, &kept);
    EXPECT_EQ(second->GetOutcome().recipients.at(0).fate, RecipientFate::Accepted);
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
}

class HeldEnd : public HostileServer {
protected:
    // Sends the first message with its end held on `kept`.
    void SendHeld(std::uint16_t port)
    {
        kept_.AllowHoldingEnd(true);
        MakeMailer(port)->Send({}, &kept_);
        ASSERT_TRUE(kept_.HoldsEnd());
        kept_.AllowHoldingEnd(false);
    }
    DeliveryOutcome Settled()
    {
        DeliveryOutcome settled;
        std::string response;
        EXPECT_TRUE(kept_.TakeSettled(settled, response));
        return settled;
    }

    KeptSession kept_{stop_.get_token()};
};

// The next message's refusal is its own; the held one has its own reply.
TEST_F(HeldEnd, IsJudgedByItsOwnReplyWhateverTheNextMessageGets)
{
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining, kEnvelopeAccepted,
                                OnData("250 first queued\r\n"),
                                OnLines(3, "250 ok\r\n550 5.1.1 no such user\r\n554 no recipients\r\n"),
                                OnLine("250 reset\r\n"), kBye}});
    SendHeld(server.Port());
    const auto second = MakeMailer(server.Port());
    second->Send({}, &kept_);
    EXPECT_EQ(second->GetOutcome().recipients.at(0).fate, RecipientFate::Refused);
    const DeliveryOutcome held = Settled();
    EXPECT_EQ(held.code, 250);
    EXPECT_EQ(held.recipients.at(0).fate, RecipientFate::Accepted);
    EXPECT_EQ(server.Received(0).find(kBody), server.Received(0).rfind(kBody)) << "one text";
}

struct HeldBreakCase {
    const char* name;
    ServerStep afterHeldEnd;  // what the server does once the held end is in
};

void PrintTo(const HeldBreakCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldEndBroken : public HeldEnd, public ::testing::WithParamInterface<HeldBreakCase> {};

// The server may have the held message (at least once, never lost): it is
// tried again; the next message goes on a fresh connection at once.
TEST_P(HeldEndBroken, LeavesTheHeldMessagePendingAndTheNextGoesOnAFreshConnection)
{
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining, kEnvelopeAccepted,
                                GetParam().afterHeldEnd, kQueued, kBye},
                               AcceptingScript()},
                              kQuickServer);
    SendHeld(server.Port());
    const auto second = MakeMailer(server.Port());
    second->Send({}, &kept_);
    EXPECT_EQ(second->GetOutcome().recipients.at(0).fate, RecipientFate::Accepted);
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    const DeliveryOutcome held = Settled();
    EXPECT_EQ(held.recipients.at(0).fate, RecipientFate::Pending);
    EXPECT_EQ(held.stage, Stage::Message);
    EXPECT_EQ(Count(server.Received(0), kBody), 1u) << "no second text on the first connection";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HeldEndBroken,
    ::testing::Values(HeldBreakCase{"ClosedBeforeTheReply", CloseAt(Wait::Data)},
                      HeldBreakCase{"ClosingReplyThenGoesOn",
                                    OnData("421 4.3.2 closing\r\n250 ok\r\n250 ok\r\n354 go\r\n")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
