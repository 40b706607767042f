// A connection kept between messages and PIPELINING, against the scripted
// server: the exact writes, replies matched to their commands however the
// server cuts them into packets, RSET after a refusal, a fresh connection
// when a kept one is gone, and QUIT after the connection's share.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "LoopbackEndpoint.h"
#include "Base64.h"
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

// Compared byte for byte. The EHLO replies written out in these tests name no SIZE, so the
// expected command ends right after the address; the streamed tests, whose server offers SIZE,
// expect a parameter here.
const std::string kMailFrom = "MAIL FROM:<from@example.org>\r\n";

std::string RcptTo(const std::string& address)
{
    return "RCPT TO:<" + address + ">\r\n";
}

// Base of the fixtures below. The limits are replaced for the life of each test object, so a
// client waiting for a reply the script never sends gives up within seconds instead of hanging the
// run.
class SessionReuse : public ::testing::Test {
protected:
    // Short enough that a stalled step ends the test quickly.
    ScopedSessionLimitsForTesting limits_{{2s, 2s, 2s, 2s}};
    // Supplies the token each KeptSession is built with. No test here requests a stop, so a wait
    // ends through a reply, a break or a limit, never through this source.
    std::stop_source stop_;
};

// One row of the pipelining test. Joined together, the packets must hold exactly five complete
// replies, in command order; where they are cut is free, and that is what the rows vary.
struct PipelineCase {
    const char* name;
    // The replies to MAIL FROM, the three RCPT TO and DATA, packet by packet.
    std::vector<std::string> packets;
    std::vector<int> recipientCodes;
    std::vector<RecipientFate> fates;
    // Where the outcome ends: the end of data, or a recipient left pending.
    Stage stage = Stage::Message;
    // The default is the code of kQueued, the reply to the message text. A row overrides it,
    // together with the stage, when a recipient decides the outcome although the text was queued.
    int code = 250;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const PipelineCase& c, std::ostream* os)
{
    *os << c.name;
}

// SessionReuse already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PipelinedReplies : public SessionReuse, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(PipelinedReplies, TheEnvelopeGoesInOneWriteAndEachReplyAnswersItsCommand)
{
    const PipelineCase& c = GetParam();
    // The step waits for five lines: MAIL FROM, three RCPT TO and DATA. A client that sent MAIL
    // FROM alone and waited would get no reply and run into the limit, so the script itself
    // demands pipelining.
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining, InPackets(OnLines(5, ""), c.packets),
                                kQueued, kBye}});
    const auto mailer = MakeMailer(server.Port(), {"b@example.org", "c@example.org"});
    mailer->Send();
    // The reads are examined only after the connection has ended, so that the final QUIT is among
    // them.
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));

    const std::vector<std::string> reads = server.Reads(0);
    // Read 0 is the EHLO, read 1 the envelope and the last one QUIT. The message text lies between
    // and may arrive in any number of pieces, so only a lower bound is asserted; it also guards
    // the index used next.
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[1], kMailFrom + RcptTo("to@example.org") + RcptTo("b@example.org") +
                            RcptTo("c@example.org") + "DATA\r\n");
    EXPECT_EQ(reads.back(), "QUIT\r\n");
    const DeliveryOutcome& outcome = mailer->GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 3u);
    // A reply credited to the wrong command would show here as a shifted code. In
    // MiddleRecipientRefused the 550 must land on index 1, with the 250 that arrives in the next
    // packet on index 2.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outcome.recipients[i].code, c.recipientCodes[i]) << i;
        EXPECT_EQ(outcome.recipients[i].fate, c.fates[i]) << i;
    }
    EXPECT_EQ(outcome.stage, c.stage);
    EXPECT_EQ(outcome.code, c.code);
}

// CutInsideLinesAndCodes splits a text, the codes 250 and 354, and one CR from its LF, so a reply
// may be parsed only once its line is whole. MultilineRepliesBetween has 450-busy and 450 try
// later in separate packets, yet they are one reply: counting lines instead of replies would give
// the second recipient the first one's answer. A 251 counts as accepted. One refused recipient
// leaves the outcome at Message and 250, while a pending one turns it into RcptTo and 450.
INSTANTIATE_TEST_SUITE_P(
    Packets, PipelinedReplies,
    ::testing::Values(
        PipelineCase{"AllInOnePacket",
                     {"250 sender ok\r\n250 a\r\n250 b\r\n250 c\r\n354 go ahead\r\n"},
                     {250, 250, 250},
                     {RecipientFate::Accepted, RecipientFate::Accepted, RecipientFate::Accepted}},
        PipelineCase{"CutInsideLinesAndCodes",
                     {"250 sen", "der ok\r\n25", "0 a\r\n250 b\r", "\n250 c\r\n3", "54 go ahead\r\n"},
                     {250, 250, 250},
                     {RecipientFate::Accepted, RecipientFate::Accepted, RecipientFate::Accepted}},
        PipelineCase{"MiddleRecipientRefused",
                     {"250 sender ok\r\n251 a\r\n550 5.1.1 no b here\r\n", "250 c\r\n354 go ahead\r\n"},
                     {251, 550, 250},
                     {RecipientFate::Accepted, RecipientFate::Refused, RecipientFate::Accepted}},
        PipelineCase{"MultilineRepliesBetween",
                     {"250-sender\r\n250 ok\r\n450-busy\r\n", "450 try later\r\n250 b\r\n250-c\r\n250 c\r\n",
                      "354 go ahead\r\n"},
                     {450, 250, 250},
                     {RecipientFate::Pending, RecipientFate::Accepted, RecipientFate::Accepted},
                     Stage::RcptTo,
                     450}),
    [](const auto& info) { return std::string(info.param.name); });

// The replies to the commands after a refused MAIL FROM answer a
// transaction that never began: none of them is a recipient's.
TEST_F(SessionReuse, APipelinedRefusalOfTheSenderIsTheMessagesAndTheRestIsRead)
{
    // Three commands arrive together, so three replies go back: 451 for MAIL FROM, then a 503 each
    // for RCPT TO and DATA. Both 503 replies must be read before RSET is judged, or the first
    // would pass for its answer and the connection would be dropped.
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining,
                                OnLines(3, "451 4.7.1 sender held\r\n503 5.5.1 no sender\r\n"
                                           "503 5.5.1 no sender\r\n"),
                                OnLine("250 reset\r\n"), kBye}});
    KeptSession kept(stop_.get_token());
    const auto mailer = MakeMailer(server.Port());
    mailer->Send({}, &kept);

    const DeliveryOutcome& outcome = mailer->GetOutcome();
    EXPECT_EQ(outcome.stage, Stage::MailFrom);
    EXPECT_EQ(outcome.code, 451);
    // The recipient keeps its untouched state, Pending with code 0, since the refusal concerned
    // the sender; only the message as a whole carries the 451.
    ASSERT_EQ(outcome.recipients.size(), 1u);
    EXPECT_EQ(outcome.recipients[0].fate, RecipientFate::Pending);
    EXPECT_EQ(outcome.recipients[0].code, 0) << "a 503 is not the recipient's";
    EXPECT_TRUE(kept.IsOpen()) << "RSET keeps the connection";
    // The session keeps the connection open after Send returns, so without this call no QUIT would
    // go out and the wait on the next line would have nothing to wait for.
    kept.Close();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::vector<std::string> reads = server.Reads(0);
    // The EHLO is skipped. Exactly three writes remain, which also proves that no message text
    // followed the refused DATA.
    EXPECT_EQ(std::vector<std::string>(reads.begin() + 1, reads.end()),
              (std::vector<std::string>{kMailFrom + RcptTo("to@example.org") + "DATA\r\n", "RSET\r\n",
                                        "QUIT\r\n"}));
}

// Without the offer every command waits for its reply, as before reuse.
TEST_F(SessionReuse, WithoutPipeliningEachCommandWaitsForItsReply)
{
    // One step for each command: the three kOk answer MAIL FROM and two RCPT TO, and kGoAhead
    // answers DATA.
    ScriptedSmtpServer server({{kGreeting, kEhloPlain, kOk, kOk, kOk, kGoAhead, kQueued, kBye}});
    const auto mailer = MakeMailer(server.Port(), {"b@example.org"});
    mailer->Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::vector<std::string> reads = server.Reads(0);
    // The seven reads are EHLO, MAIL FROM, two RCPT TO, DATA, the text and QUIT. The short body
    // fits in one read, which is what makes an exact count possible.
    ASSERT_EQ(reads.size(), 7u);
    EXPECT_EQ(reads[0], EhloCommand(test::LoopbackEndpoint(0)));
    EXPECT_EQ(std::vector<std::string>(reads.begin() + 1, reads.begin() + 5),
              (std::vector<std::string>{kMailFrom, RcptTo("to@example.org"), RcptTo("b@example.org"),
                                        "DATA\r\n"}));
    EXPECT_EQ(reads[6], "QUIT\r\n");
    EXPECT_EQ(mailer->GetOutcome().code, 250);
}

// One row for each way of sending the envelope over a kept connection. The bytes expected for the
// second message are the same in both; only their division into writes differs.
struct ReuseCase {
    const char* name;
    std::string ehloReply;
    // Must agree with whether ehloReply lists PIPELINING, because it selects the script: one step
    // that waits for three lines, or three steps of one line each.
    bool pipelined;
    // The second message's envelope on the wire.
    std::string secondEnvelope;
};

void PrintTo(const ReuseCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeptConnection : public SessionReuse, public ::testing::WithParamInterface<ReuseCase> {};

// Greeting, EHLO and the login once; the next message starts with MAIL FROM.
TEST_P(KeptConnection, TheNextMessageStartsWithMailFromAndTheLoginIsOnce)
{
    // The greeting, the EHLO reply and the login reply are scripted once, before the loop. The
    // script then holds 2 steps for each pipelined message or 4 for each plain one, and a single
    // goodbye, so a client that greeted or logged in again would fall out of step with the
    // replies.
    ServerScript script{kGreeting, OnLine(GetParam().ehloReply), OnLine("235 2.7.0 accepted\r\n")};
    for (int message = 0; message < 2; ++message) {
        if (GetParam().pipelined) {
            script.push_back(OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n"));
        } else {
            script.insert(script.end(), {kOk, kOk, kGoAhead});
        }
        script.push_back(kQueued);
    }
    script.push_back(kBye);
    ScriptedSmtpServer server({script});

    KeptSession kept(stop_.get_token());
    for (int message = 0; message < 2; ++message) {
        // Each message has its own mailer with the same server and login. What carries the
        // connection from one to the next is only the KeptSession handed to Send.
        const auto mailer = MakeMailer(server.Port());
        mailer->SetUserName("ann");
        mailer->SetPassword("secret");
        mailer->SetAuthType(2);
        mailer->Send({}, &kept);
        EXPECT_EQ(mailer->GetOutcome().code, 250) << message;
        EXPECT_TRUE(kept.IsOpen()) << message;
    }
    kept.Close();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);

    const std::string received = server.Received(0);
    // The last MAIL FROM on the connection opens the second message, so everything from there to
    // the end belongs to it.
    const std::string second = received.substr(received.rfind(kMailFrom));
    EXPECT_EQ(second.substr(0, GetParam().secondEnvelope.size()), GetParam().secondEnvelope);
    EXPECT_EQ(second.substr(second.size() - 6), "QUIT\r\n");
    EXPECT_EQ(received.find("EHLO"), received.rfind("EHLO")) << "one EHLO";
    EXPECT_EQ(received.find("auth PLAIN"), received.rfind("auth PLAIN")) << "one login";
    // The comparison above also holds when neither search finds anything; this line rules out that
    // no login happened at all.
    EXPECT_NE(received.find("auth PLAIN"), std::string::npos);
    if (GetParam().pipelined) {
        // The concatenated bytes checked above cannot tell one write from three. A single read
        // equal to the whole envelope can.
        const std::vector<std::string> reads = server.Reads(0);
        EXPECT_NE(std::find(reads.begin(), reads.end(), GetParam().secondEnvelope), reads.end())
            << "the second envelope in one write";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, KeptConnection,
    ::testing::Values(ReuseCase{"OneCommandPerReply", "250-scripted\r\n250 AUTH PLAIN\r\n", false,
                                kMailFrom + RcptTo("to@example.org") + "DATA\r\n"},
                      ReuseCase{"Pipelined", "250-scripted\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n",
                                true, kMailFrom + RcptTo("to@example.org") + "DATA\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionReuse, ARefusedTransactionIsResetAndTheNextMessageFollowsOnTheSameConnection)
{
    // The 451 answers the first MAIL FROM and the 250 reset the RSET that follows. The next two
    // kOk therefore belong to the second message's MAIL FROM and RCPT TO.
    ScriptedSmtpServer server({{kGreeting, kEhloPlain, OnLine("451 4.3.0 try later\r\n"),
                                OnLine("250 reset\r\n"), kOk, kOk, kGoAhead, kQueued, kBye}});
    KeptSession kept(stop_.get_token());
    const auto refused = MakeMailer(server.Port());
    refused->Send({}, &kept);
    EXPECT_EQ(refused->GetOutcome().code, 451);
    const auto accepted = MakeMailer(server.Port());
    accepted->Send({}, &kept);
    EXPECT_EQ(accepted->GetOutcome().code, 250);
    kept.Close();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::string received = server.Received(0);
    // Six is the length of RSET with its line end. The compared stretch runs from the first MAIL
    // FROM through the second, so an EHLO or QUIT in between would break the match.
    EXPECT_EQ(received.substr(received.find(kMailFrom)).substr(0, kMailFrom.size() + 6 + kMailFrom.size()),
              kMailFrom + "RSET\r\n" + kMailFrom);
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
}

// A server that refuses RSET is in no known state: the connection is dropped
// and the next message goes on a fresh one.
TEST_F(SessionReuse, ARefusedResetDropsTheConnection)
{
    // The connection is useless after the 500, yet the client still says QUIT, which kBye answers.
    // The second script serves the fresh connection.
    ScriptedSmtpServer server({{kGreeting, kEhloPlain, OnLine("451 4.3.0 try later\r\n"),
                                OnLine("500 5.5.1 no RSET here\r\n"), kBye},
                               AcceptingScript()});
    KeptSession kept(stop_.get_token());
    MakeMailer(server.Port())->Send({}, &kept);
    EXPECT_FALSE(kept.IsOpen());
    const auto next = MakeMailer(server.Port());
    next->Send({}, &kept);
    EXPECT_EQ(next->GetOutcome().code, 250);
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    // Only one connection is waited for, because the second is still held open by the KeptSession.
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::string first = server.Received(0);
    EXPECT_EQ(first.substr(first.find("RSET")), "RSET\r\nQUIT\r\n");
}

// Settings changed between two messages: the kept connection, logged in
// with the old password, carries nothing for the new one.
TEST_F(SessionReuse, AnotherLoginGetsAConnectionOfItsOwn)
{
    // One script is listed and two connections are expected, so the server must play it for both;
    // each therefore needs its own greeting, login and goodbye.
    const ServerScript loggingIn = {kGreeting, OnLine("250-scripted\r\n250 AUTH PLAIN\r\n"),
                                    OnLine("235 2.7.0 accepted\r\n"), kOk, kOk, kGoAhead,
                                    kQueued, kBye};
    ScriptedSmtpServer server({loggingIn});
    KeptSession kept(stop_.get_token());
    // Only the password changes between the two passes. User, host and port stay the same, so the
    // test shows that the password alone is enough to make a kept connection unfit.
    for (const char* password : {"old-secret", "new-secret"}) {
        const auto mailer = MakeMailer(server.Port());
        mailer->SetUserName("ann");
        mailer->SetPassword(password);
        mailer->SetAuthType(2);
        mailer->Send({}, &kept);
        EXPECT_EQ(mailer->GetOutcome().code, 250) << password;
    }
    kept.Close();
    ASSERT_TRUE(server.WaitForConnectionsEnded(2, 5s));
    ASSERT_EQ(server.ConnectionsAccepted(), 2u);
    // The PLAIN response is two names and the password divided by NUL bytes. The NULs are appended
    // as single characters, since one inside a string literal would end the string there and lose
    // the password.
    EXPECT_NE(server.Received(1).find("auth PLAIN " + Base64Encode(std::string("ann") + '\0' +
                                                                         "ann" + '\0' + "new-secret",
                                                                         false)),
              std::string::npos)
        << server.Received(1);
    // The old connection has to be left with QUIT rather than simply cut, even though it can no
    // longer be used.
    const std::string first = server.Received(0);
    EXPECT_EQ(first.substr(first.size() - 6), "QUIT\r\n");
}

struct GoneCase {
    const char* name;
    ServerStep end;  // what ends the kept connection after the first message
};

void PrintTo(const GoneCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeptConnectionGone : public SessionReuse, public ::testing::WithParamInterface<GoneCase> {};

// A server may close a kept connection while it waits: the message goes on
// a fresh one at once, within the same Send.
TEST_P(KeptConnectionGone, TheMessageGoesOnAFreshConnectionAtOnce)
{
    // A whole transaction succeeds first. Only the last step differs between the rows, so the
    // break hits a connection that has already been proved and kept.
    ServerScript first = {kGreeting, kEhloPlain, kOk, kOk, kGoAhead, kQueued, GetParam().end};
    ScriptedSmtpServer server({first, AcceptingScript()});
    KeptSession kept(stop_.get_token());
    const auto firstMailer = MakeMailer(server.Port());
    firstMailer->Send({}, &kept);
    // These two are preconditions: without a kept connection the second Send would open a new one
    // anyway and the test would pass for the wrong reason. IsOpen is expected to hold in the
    // ClosedWhileIdle row too, so it does not tell whether the server is still there.
    ASSERT_EQ(firstMailer->GetOutcome().code, 250);
    ASSERT_TRUE(kept.IsOpen());

    const auto mailer = MakeMailer(server.Port());
    mailer->Send({}, &kept);
    const DeliveryOutcome& outcome = mailer->GetOutcome();
    // The outcome must be that of the second attempt alone. Neither the break nor the 421 may
    // show, as the caller is not to know that a connection was lost.
    EXPECT_EQ(outcome.stage, Stage::Message);
    EXPECT_EQ(outcome.code, 250);
    EXPECT_EQ(outcome.recipients.at(0).fate, RecipientFate::Accepted);
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    // Searching backwards from position 0 can match only at the start, so this checks that the new
    // connection begins with EHLO.
    EXPECT_EQ(server.Received(1).rfind(EhloCommand(test::LoopbackEndpoint(0)), 0), 0u) << "greeted afresh";
}

// The ends differ in when the client can notice them: before the second MAIL FROM, instead of a
// reply to it, or through a 421 reply. In each case no text of the second message has gone out,
// which is why repeating it at once cannot deliver it twice.
INSTANTIATE_TEST_SUITE_P(Ends, KeptConnectionGone,
                         ::testing::Values(GoneCase{"ClosedWhileIdle", CloseAt()},
                                           GoneCase{"ClosedAtTheNextMailFrom", CloseAt(Wait::Lines)},
                                           GoneCase{"ShutDownWithA421", OnLine("421 4.4.2 closing\r\n")}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the text went out, a second copy could follow: that break stands.
TEST_F(SessionReuse, ABreakAfterTheMessageTextIsNotTriedAgainAtOnce)
{
    // The second transaction gets its 354 and sends its text, but the server closes where the
    // final reply belongs. The client cannot know whether the message was taken.
    ScriptedSmtpServer server({{kGreeting, kEhloPlain, kOk, kOk, kGoAhead, kQueued, kOk, kOk,
                                kGoAhead, CloseAt(Wait::Data)}});
    KeptSession kept(stop_.get_token());
    MakeMailer(server.Port())->Send({}, &kept);
    const auto mailer = MakeMailer(server.Port());
    mailer->Send({}, &kept);
    EXPECT_EQ(mailer->GetOutcome().stage, Stage::Message);
    // No reply came from the server, so the outcome is one the mailer made itself. The connection
    // count of 1 below shows that it did not retry within Send.
    EXPECT_EQ(mailer->GetOutcome().origin, ReplyOrigin::Mailer);
    EXPECT_FALSE(kept.IsOpen());
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
}

// With another message waiting, the end of data goes out with the next
// message's commands: one write, and the replies in order, the previous
// message's first.
TEST_F(SessionReuse, TheEndOfDataGoesInOneWriteWithTheNextEnvelope)
{
    const ServerStep envelope = OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n");
    // The first message's reply is a 550 and the second's a 250, so a swap of the two would show
    // in both outcomes.
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining, envelope,
                                OnData("550 5.7.1 first refused\r\n"), envelope,
                                OnData("250 second queued\r\n"), kBye}});
    KeptSession kept(stop_.get_token());
    // Must be set before Send: it lets Send return with the text sent but the closing dot still
    // held back, which HoldsEnd then confirms.
    kept.AllowHoldingEnd(true);
    const auto first = MakeMailer(server.Port());
    first->Send({}, &kept);
    ASSERT_TRUE(kept.HoldsEnd());
    DeliveryOutcome settled;
    std::string response;
    EXPECT_FALSE(kept.TakeSettled(settled, response)) << "no reply before the end went out";

    // The second message is the last, so its end may not be held. Otherwise Send would return
    // before the server had answered it, and the 250 below could not be there yet.
    kept.AllowHoldingEnd(false);
    const auto second = MakeMailer(server.Port());
    second->Send({}, &kept);
    EXPECT_EQ(second->GetOutcome().code, 250);
    EXPECT_FALSE(kept.HoldsEnd());
    // The first message's result is collected from the session, not from its mailer, because its
    // reply arrived while the second mailer was sending.
    ASSERT_TRUE(kept.TakeSettled(settled, response));
    EXPECT_EQ(settled.stage, Stage::Message);
    EXPECT_EQ(settled.code, 550);
    EXPECT_EQ(settled.recipients.at(0).fate, RecipientFate::Refused);
    EXPECT_EQ(response, "550 5.7.1 first refused\r\n");

    kept.Close();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::vector<std::string> reads = server.Reads(0);
    // The server may still be reading the first text when the write comes,
    // so the write ends a receive rather than filling one.
    const std::string together = ".\r\n" + kMailFrom + RcptTo("to@example.org") + "DATA\r\n";
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [&](const std::string& read) {
        return read.ends_with(together);
    }));
}

// A held end that no next message takes goes alone; a connection that breaks
// first leaves the message undelivered, as the server never saw its end.
TEST_F(SessionReuse, AHeldEndGoesAloneOrTheMessageStaysUndelivered)
{
    const ServerStep envelope = OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n");
    // The first connection answers the flushed end with a 250. The second closes once lines of the
    // text have come in, while the end is still held back.
    ScriptedSmtpServer server({{kGreeting, kEhloPipelining, envelope, kQueued, kBye},
                               {kGreeting, kEhloPipelining, envelope, CloseAt(Wait::Lines)}});
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken" : "flushed");
        // Declared inside the loop so that the first pass's connection ends with its session. The
        // second pass waits for two ended connections and counts that one as well.
        KeptSession kept(stop_.get_token());
        kept.AllowHoldingEnd(true);
        MakeMailer(server.Port())->Send({}, &kept);
        ASSERT_TRUE(kept.HoldsEnd());
        DeliveryOutcome settled;
        std::string response;
        if (broken) {
            // The flush must come after the server has closed, or it could race with the break and
            // the pass would not be repeatable.
            ASSERT_TRUE(server.WaitForConnectionsEnded(2, 5s));
        }
        kept.FlushHeld();
        ASSERT_TRUE(kept.TakeSettled(settled, response));
        EXPECT_EQ(settled.stage, Stage::Message);
        // The origin separates the two: a server reply settles the flushed message, while the
        // broken one gets a result made by the mailer and leaves its recipient Pending, to be sent
        // again.
        EXPECT_EQ(settled.origin, broken ? ReplyOrigin::Mailer : ReplyOrigin::Server);
        EXPECT_EQ(settled.recipients.at(0).fate,
                  broken ? RecipientFate::Pending : RecipientFate::Accepted);
    }
}

TEST_F(SessionReuse, AConnectionCarriesAHundredMessagesThenQuits)
{
    ScriptedSmtpServer server({AcceptingTransactions(kMessagesPerConnection), AcceptingScript()});
    KeptSession kept(stop_.get_token());
    // The bound is inclusive, so one message more than a connection may carry is sent. With a
    // limit of 100, i runs from 0 to 100 and the last pass has to open the second connection.
    for (std::size_t i = 0; i <= kMessagesPerConnection; ++i) {
        const auto mailer = MakeMailer(server.Port());
        mailer->Send({}, &kept);
        ASSERT_EQ(mailer->GetOutcome().code, 250) << i;
    }
    // The first connection ends without any Close from the test; reaching the limit is what makes
    // the client say QUIT.
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::string first = server.Received(0);
    EXPECT_EQ(first.substr(first.size() - 6), "QUIT\r\n");
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    EXPECT_TRUE(kept.IsOpen()) << "the 101st message's connection is kept";
}

// Another server's message closes the kept connection with QUIT first.
TEST_F(SessionReuse, AMessageForAnotherServerQuitsTheKeptConnection)
{
    ScriptedSmtpServer first({AcceptingScript()});
    ScriptedSmtpServer second({AcceptingScript()});
    KeptSession kept(stop_.get_token());
    MakeMailer(first.Port())->Send({}, &kept);
    const auto mailer = MakeMailer(second.Port());
    mailer->Send({}, &kept);
    EXPECT_EQ(mailer->GetOutcome().code, 250);
    // Only the first server is waited for. The connection to the second is still kept at this
    // point, so waiting for its end would run into the timeout.
    ASSERT_TRUE(first.WaitForConnectionsEnded(1, 5s));
    const std::string received = first.Received(0);
    EXPECT_EQ(received.substr(received.size() - 6), "QUIT\r\n");
    EXPECT_EQ(second.ConnectionsAccepted(), 1u);
}

}  // namespace
}  // namespace mailagent
