// DSN requests (RFC 3461) against the scripted server: the exact envelope a
// server offering DSN gets and one not offering it gets, xtext as the wire
// carries it, and which accepted recipients the server took the request for.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "DataStream.h"
#include "DsnRequest.h"
#include "ScriptedSmtpServer.h"
#include "SessionLimits.h"
#include "SmtpMailer.h"
#include "SmtpSession.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using test::Greet;
using test::OnData;
using test::OnLine;
using test::ScriptedSmtpServer;

const test::ServerStep kGreeting = Greet("220 scripted ESMTP\r\n");
const test::ServerStep kOk = OnLine("250 ok\r\n");
const test::ServerStep kGoAhead = OnLine("354 go ahead\r\n");
const test::ServerStep kQueued = OnData("250 queued as 7\r\n");
const test::ServerStep kBye = OnLine("221 bye\r\n");

const std::string kMessage = "From: from@example.org\r\nTo: to@example.org\r\nSubject: dsn\r\n"
                             "Date: Thu, 31 Dec 2026 06:00:00 +0000\r\nMessage-ID: <9@example.org>\r\n\r\nbody\r\n";
const std::string kEhloDsn = "250-scripted\r\n250 DSN\r\n";
const std::string kEhloPlain = "250-scripted\r\n250 8BITMIME\r\n";

DsnRequest Asked(bool never, bool success, bool failure, bool delay, DsnRequest::Return ret, std::string envid)
{
    DsnRequest request;
    request.notifyNever = never;
    request.notifySuccess = success;
    request.notifyFailure = failure;
    request.notifyDelay = delay;
    request.ret = ret;
    request.envelopeId = std::move(envid);
    return request;
}

struct Sent {
    std::string envelope;  // what came after EHLO, up to the message
    DeliveryOutcome outcome;
};

Sent SendTo(const std::string& ehlo, const std::vector<std::string>& to, const std::optional<DsnRequest>& dsn,
            std::vector<test::ServerStep> recipientReplies = {})
{
    if (recipientReplies.empty())
        recipientReplies.assign(to.size(), kOk);
    std::vector<test::ServerStep> script{kGreeting, OnLine(ehlo), kOk};
    script.insert(script.end(), recipientReplies.begin(), recipientReplies.end());
    script.insert(script.end(), {kGoAhead, kQueued, kBye});
    ScriptedSmtpServer server({script});
    SmtpMailer mailer(to.front(), "from@example.org", "", "", "127.0.0.1", server.Port(), false);
    for (std::size_t i = 1; i < to.size(); ++i)
        EXPECT_TRUE(mailer.AddRecipient(to[i], kTo));
    mailer.SetPrebuiltMessage(kMessage);
    mailer.SetDsnRequest(dsn);
    mailer.Send();
    EXPECT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::string received = server.Received(0);
    const std::size_t afterEhlo = received.find("\r\n") + 2;
    const std::size_t data = received.find("DATA\r\n");
    EXPECT_NE(data, std::string::npos) << received;
    EXPECT_EQ(received.substr(data), "DATA\r\n" + DataStreamText(kMessage) + "QUIT\r\n");
    return {received.substr(afterEhlo, data - afterEhlo), mailer.GetOutcome()};
}

class SessionDsn : public ::testing::Test {
protected:
    ScopedSessionLimitsForTesting limits_{{2s, 2s, 2s, 2s}};
};

struct EnvelopeCase {
    const char* name;
    std::string ehlo;
    std::vector<std::string> to;
    std::optional<DsnRequest> dsn;
    std::string envelope;
};

void PrintTo(const EnvelopeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DsnEnvelope : public SessionDsn, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(DsnEnvelope, IsExactlyWhatTheOfferAndTheRequestMake)
{
    const EnvelopeCase& c = GetParam();
    const Sent sent = SendTo(c.ehlo, c.to, c.dsn);
    EXPECT_EQ(sent.envelope, c.envelope);
    for (const RecipientOutcome& recipient : sent.outcome.recipients)
        EXPECT_EQ(recipient.fate, RecipientFate::Accepted) << recipient.address;
}

using Ret = DsnRequest::Return;

INSTANTIATE_TEST_SUITE_P(
    Cases, DsnEnvelope,
    ::testing::Values(
        EnvelopeCase{"NoRequestToADsnServer", kEhloDsn, {"to@example.org"}, std::nullopt,
                     "MAIL FROM:<from@example.org>\r\nRCPT TO:<to@example.org>\r\n"},
        EnvelopeCase{"DefaultRequestGoesAsOrcptAlone", kEhloDsn, {"to@example.org"}, DsnRequest{},
                     "MAIL FROM:<from@example.org>\r\nRCPT TO:<to@example.org> ORCPT=rfc822;to@example.org\r\n"},
        EnvelopeCase{"EverythingAsked",
                     kEhloDsn,
                     {"to@example.org", "b+c=d@example.org"},
                     Asked(false, true, true, true, Ret::Full, "id-42"),
                     "MAIL FROM:<from@example.org> RET=FULL ENVID=id-42\r\n"
                     "RCPT TO:<to@example.org> NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;to@example.org\r\n"
                     "RCPT TO:<b+c=d@example.org> NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;b+2Bc+3Dd@example.org\r\n"},
        EnvelopeCase{"NeverAndHeaders", kEhloDsn, {"to@example.org"}, Asked(true, false, false, false, Ret::Headers, ""),
                     "MAIL FROM:<from@example.org> RET=HDRS\r\n"
                     "RCPT TO:<to@example.org> NOTIFY=NEVER ORCPT=rfc822;to@example.org\r\n"},
        EnvelopeCase{"EnvelopeIdInXtext", kEhloDsn, {"to@example.org"},
                     Asked(false, false, true, false, Ret::Unset, "a+b=c\r\nRSET"),
                     "MAIL FROM:<from@example.org> ENVID=a+2Bb+3Dc+0D+0ARSET\r\n"
                     "RCPT TO:<to@example.org> NOTIFY=FAILURE ORCPT=rfc822;to@example.org\r\n"},
        EnvelopeCase{"NotOfferedNothingGoes", kEhloPlain, {"to@example.org", "b@example.org"},
                     Asked(false, true, true, true, Ret::Full, "id-42"),
                     "MAIL FROM:<from@example.org>\r\nRCPT TO:<to@example.org>\r\nRCPT TO:<b@example.org>\r\n"},
        EnvelopeCase{"OfferedInLowerCase", "250-scripted\r\n250 dsn\r\n", {"to@example.org"},
                     Asked(false, true, false, false, Ret::Unset, ""),
                     "MAIL FROM:<from@example.org>\r\n"
                     "RCPT TO:<to@example.org> NOTIFY=SUCCESS ORCPT=rfc822;to@example.org\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionDsn, ThePipelinedGroupCarriesTheParameters)
{
    ScriptedSmtpServer server({{kGreeting, OnLine("250-scripted\r\n250-PIPELINING\r\n250 DSN\r\n"),
                                test::OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n"), kQueued, kBye}});
    SmtpMailer mailer("to@example.org", "from@example.org", "", "", "127.0.0.1", server.Port(), false);
    mailer.SetPrebuiltMessage(kMessage);
    mailer.SetDsnRequest(Asked(false, false, true, true, Ret::Headers, "e1"));
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::vector<std::string> reads = server.Reads(0);
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[1], "MAIL FROM:<from@example.org> RET=HDRS ENVID=e1\r\n"
                        "RCPT TO:<to@example.org> NOTIFY=FAILURE,DELAY ORCPT=rfc822;to@example.org\r\nDATA\r\n");
    EXPECT_TRUE(mailer.GetOutcome().recipients.at(0).dsnAccepted);
}

// The agent sends a success notice itself only where no server took the request.
TEST_F(SessionDsn, OnlyRecipientsTheServerAcceptedWithTheRequestAreItsToReport)
{
    const DsnRequest success = Asked(false, true, false, false, Ret::Unset, "");
    const Sent offered = SendTo(kEhloDsn, {"a@example.org", "b@example.org"}, success,
                                {kOk, OnLine("550 5.1.1 no such user\r\n")});
    ASSERT_EQ(offered.outcome.recipients.size(), 2u);
    EXPECT_EQ(offered.outcome.recipients[0].fate, RecipientFate::Accepted);
    EXPECT_TRUE(offered.outcome.recipients[0].dsnAccepted);
    EXPECT_EQ(offered.outcome.recipients[1].fate, RecipientFate::Refused);
    EXPECT_FALSE(offered.outcome.recipients[1].dsnAccepted);

    const Sent plain = SendTo(kEhloPlain, {"a@example.org"}, success);
    EXPECT_EQ(plain.outcome.recipients.at(0).fate, RecipientFate::Accepted);
    EXPECT_FALSE(plain.outcome.recipients.at(0).dsnAccepted);
}

struct XTextCase {
    std::string plain;
    std::string encoded;
};

TEST(DsnXText, EncodesPlusEqualsAndEveryByteOutsidePrintableAscii)
{
    const XTextCase cases[] = {
        {"", ""},
        {"abc-123_!~", "abc-123_!~"},
        {"a+b", "a+2Bb"},
        {"a=b", "a+3Db"},
        {"a b", "a+20b"},
        {std::string("\x00\x7f", 2), "+00+7F"},
        {"\xc3\xa9", "+C3+A9"},
        {"\r\n", "+0D+0A"},
    };
    for (const XTextCase& c : cases)
        EXPECT_EQ(XText(c.plain), c.encoded) << c.encoded;
}

TEST(DsnRecipient, LeavesOrcptOutWhereRfc822CannotHoldTheAddress)
{
    const DsnRequest failure = Asked(false, false, true, false, Ret::Unset, "");
    EXPECT_EQ(DsnRecipientParameters(failure, "\xe7\x94\xa8@example.org"), " NOTIFY=FAILURE")
        << "a UTF-8 address is no rfc822 address";
    // Each '+' takes three characters: 163 of them and "@e.x" make 500 with "rfc822;".
    const std::string fits = std::string(163, '+') + "@e.x";
    EXPECT_EQ(DsnRecipientParameters(failure, fits), " NOTIFY=FAILURE ORCPT=rfc822;" + XText(fits));
    EXPECT_EQ(DsnRecipientParameters(failure, fits + "y"), " NOTIFY=FAILURE");
}

}  // namespace
}  // namespace mailagent
