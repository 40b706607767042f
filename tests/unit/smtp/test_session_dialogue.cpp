// The whole SMTP dialogue of Send against the scripted server: the exact
// bytes sent and the response left, for every way a step can end. A failed
// write has no row of its own: it needs the peer's reset to land between its
// reply and our next command, an order no loopback peer can guarantee; the
// write path is the one every stage shares and the reset rows exercise it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackEndpoint.h"
#include "ScriptedSmtpServer.h"
#include "TestSupport.h"
#include "SessionLimits.h"
#include "MessageIdMask.h"
#include "PrebuiltMessage.h"
#include "DataStream.h"
#include "SmtpMailer.h"
#include "SmtpSession.h"
#include "TransactionPlan.h"
#include "TlsSession.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using test::CloseAt;
using test::Greet;
using test::InPackets;
using test::OnData;
using test::OnLine;
using test::OnLines;
using test::ResetAt;
using test::ScriptedSmtpServer;
using test::ServerScript;
using test::StallAt;
using Wait = test::ServerStep::Wait;

constexpr const char* kUser = "ann.secret";
constexpr const char* kPassword = "pw-Hunter2";
// Base64 of the user, the password, and "user NUL user NUL password".
constexpr const char* kUser64 = "YW5uLnNlY3JldA==";
constexpr const char* kPassword64 = "cHctSHVudGVyMg==";
constexpr const char* kPlain64 = "YW5uLnNlY3JldABhbm4uc2VjcmV0AHB3LUh1bnRlcjI=";

const test::ServerStep kGreeting = Greet("220 scripted ESMTP\r\n");
const test::ServerStep kEhloOk = OnLine("250-scripted\r\n250 AUTH LOGIN PLAIN\r\n");
const test::ServerStep kOk = OnLine("250 ok\r\n");
const test::ServerStep kGoAhead = OnLine("354 go ahead\r\n");
const test::ServerStep kQueued = OnData("250 queued as 7\r\n");
const test::ServerStep kBye = OnLine("221 bye\r\n");
const test::ServerStep kUserPrompt = OnLine("334 VXNlcm5hbWU6\r\n");
const test::ServerStep kPasswordPrompt = OnLine("334 UGFzc3dvcmQ6\r\n");
const test::ServerStep kAuthOk = OnLine("235 2.7.0 accepted\r\n");

enum class Auth { None, Login, Plain, Unknown };

struct DialogueCase {
    const char* name;
    ServerScript script;
    Auth auth;
    std::string response;
    // What the server receives, as names of commands ("EHLO", "MAIL", ...) or literal text.
    std::vector<std::string> received;
};

void PrintTo(const DialogueCase& c, std::ostream* os)
{
    *os << c.name;
}

std::unique_ptr<SmtpMailer> MakeMailer(std::uint16_t port, Auth auth)
{
    auto mailer = std::make_unique<SmtpMailer>("to@example.org", "from@example.org", "Hello",
                                               "Body line", "127.0.0.1", port, false);
    if (auth != Auth::None) {
        mailer->SetUserName(kUser);
        mailer->SetPassword(kPassword);
        mailer->SetAuthType(auth == Auth::Login ? 1 : auth == Auth::Plain ? 2 : 5);
    }
    return mailer;
}

std::string Expand(const std::vector<std::string>& names, const SmtpMailer& mailer)
{
    const std::string ehlo = EhloCommand(test::LoopbackEndpoint(0));
    const std::map<std::string, std::string> commands{
        {"EHLO", ehlo},
        {"HELO", "HELO" + ehlo.substr(4)},
        {"MAIL", "MAIL FROM:<from@example.org>\r\n"},
        // To a server offering SIZE.
        {"MAIL_SIZE",
         "MAIL FROM:<from@example.org> SIZE=" + std::to_string(DeclaredSize(mailer.MessageText())) + "\r\n"},
        {"RCPT", "RCPT TO:<to@example.org>\r\n"},
        {"DATA", "DATA\r\n"},
        {"MESSAGE", mailer.ComposeMessage()},
        {"QUIT", "QUIT\r\n"},
        {"LOGIN", "auth LOGIN\r\n"},
        {"USER", std::string(kUser64) + "\r\n"},
        {"PASSWORD", std::string(kPassword64) + "\r\n"},
        {"PLAIN", "auth PLAIN " + std::string(kPlain64) + "\r\n"},
        {"STARTTLS", "STARTTLS\r\n"},
    };
    std::string bytes;
    for (const std::string& name : names) {
        const auto found = commands.find(name);
        bytes += found == commands.end() ? name : found->second;
    }
    return bytes;
}

// The Date header names the second the message was composed; the test's own
// composition may fall in the next one, so the value itself is not compared.
std::string WithDateMasked(std::string bytes)
{
    const std::string header = "\r\nDate: ";
    const std::size_t start = bytes.find(header);
    if (start != std::string::npos) {
        const std::size_t value = start + header.size();
        const std::size_t end = bytes.find("\r\n", value);
        bytes.replace(value, end == std::string::npos ? std::string::npos : end - value, "<date>");
    }
    return bytes;
}

class DialogueTest : public ::testing::TestWithParam<DialogueCase> {
protected:
    // Short enough that a stalled step ends the test quickly.
    ScopedSessionLimitsForTesting limits_{{500ms, 500ms, 500ms, 500ms}};
};

TEST_P(DialogueTest, SendsTheExactCommandsAndLeavesTheResponse)
{
    const DialogueCase& c = GetParam();
    ScriptedSmtpServer server({c.script});
    const auto mailer = MakeMailer(server.Port(), c.auth);
    mailer->Send();
    EXPECT_EQ(mailer->GetResponse(), c.response);
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(test::WithMessageIdMasked(WithDateMasked(server.Received(0))),
              test::WithMessageIdMasked(WithDateMasked(Expand(c.received, *mailer))));
    for (const char* secret : {kUser, kPassword, kUser64, kPassword64, kPlain64}) {
        EXPECT_EQ(mailer->GetResponse().find(secret), std::string::npos) << secret;
    }
    // A server still there to answer it had its connection ended with QUIT.
    const test::ServerStep& last = c.script.back();
    if (last.then == test::ServerStep::Then::Reply && !last.packets.empty() &&
        last.packets.front().rfind("221", 0) == 0) {
        ASSERT_FALSE(c.received.empty());
        EXPECT_EQ(c.received.back(), "QUIT");
    }
}

const std::string kLongReply = "250 " + std::string(1500, 'x') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Plain, DialogueTest,
    ::testing::Values(
        DialogueCase{"Delivered",
                     {kGreeting, kEhloOk, kOk, kOk, kGoAhead, kQueued, kBye},
                     Auth::None,
                     "250 queued as 7\r\n",
                     {"EHLO", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        // A server that turns us away at once is left with QUIT alone.
        DialogueCase{"RefusingGreetingGetsQuit",
                     {Greet("554 go away\r\n"), kBye},
                     Auth::None,
                     "554 go away\r\n",
                     {"QUIT"}},
        DialogueCase{"TransientGreetingGetsQuit",
                     {Greet("421 busy\r\n"), kBye},
                     Auth::None,
                     "421 busy\r\n",
                     {"QUIT"}},
        DialogueCase{"SilentServer",
                     {StallAt()},
                     Auth::None,
                     "554 Transaction failed: server connect response error (timed out while "
                     "receiving the initial server greeting)",
                     {}},
        DialogueCase{"GreetingCutShort",
                     {Greet("220-first line\r\n"), CloseAt()},
                     Auth::None,
                     "554 Transaction failed: server connect response error (connection closed "
                     "by the server while receiving the initial server greeting)",
                     {}},
        // Nothing is sent after a close, not even QUIT.
        DialogueCase{"CloseBeforeGreeting",
                     {CloseAt()},
                     Auth::None,
                     "554 Transaction failed: server connect response error (connection closed "
                     "by the server while receiving the initial server greeting)",
                     {}},
        DialogueCase{"GreetingWithFourDigits",
                     {Greet("2200 ready\r\n"), kEhloOk},
                     Auth::None,
                     "554 Transaction failed: server connect response error (malformed reply "
                     "\"2200\" while receiving the initial server greeting)",
                     {}},
        DialogueCase{"EhloReplyNotReceived",
                     {kGreeting, ResetAt(Wait::Lines)},
                     Auth::None,
                     "554 Transaction failed: EHLO receipt (Connection reset by peer while "
                     "performing the EHLO handshake)",
                     {"EHLO"}},
        DialogueCase{"EhloReplyTimesOut",
                     {kGreeting, StallAt(Wait::Lines)},
                     Auth::None,
                     "554 Transaction failed: EHLO receipt (timed out while performing the EHLO "
                     "handshake)",
                     {"EHLO"}},
        DialogueCase{"EhloRefusedHeloAccepted",
                     {kGreeting, OnLine("500 what\r\n"), OnLine("250 hello\r\n"), kOk, kOk, kGoAhead,
                      kQueued, kBye},
                     Auth::None,
                     "250 queued as 7\r\n",
                     {"EHLO", "HELO", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        DialogueCase{"HeloReplyNotReceived",
                     {kGreeting, OnLine("500 what\r\n"), ResetAt(Wait::Lines)},
                     Auth::None,
                     "554 Transaction failed: HELO receipt (Connection reset by peer while "
                     "performing the HELO handshake)",
                     {"EHLO", "HELO"}},
        DialogueCase{"HeloRefused",
                     {kGreeting, OnLine("500 what\r\n"), OnLine("501 no\r\n"), kBye},
                     Auth::None,
                     "501 no\r\n",
                     {"EHLO", "HELO", "QUIT"}},
        DialogueCase{"ServerClosesAfterEhlo",
                     {kGreeting, CloseAt(Wait::Lines)},
                     Auth::None,
                     "554 Transaction failed: EHLO receipt (connection closed by the server "
                     "while performing the EHLO handshake)",
                     {"EHLO"}},
        // The NUL would have hidden the STARTTLS offer; the reply is no reply.
        DialogueCase{"NulInTheEhloReply",
                     {kGreeting,
                      OnLine(std::string("250-AUTH LOGIN PLAIN\0\r\n250 STARTTLS\r\n", 37))},
                     Auth::None,
                     "554 Transaction failed: EHLO receipt (malformed reply \"250-AUTH LOGIN "
                     "PLAIN\\x00\" while performing the EHLO handshake)",
                     {"EHLO"}},
        DialogueCase{"MixedCodesInTheEhloReply",
                     {kGreeting, OnLine("250-scripted\r\n554 no\r\n")},
                     Auth::None,
                     "554 Transaction failed: EHLO receipt (malformed reply \"554 no\" while "
                     "performing the EHLO handshake)",
                     {"EHLO"}},
        DialogueCase{"MailFromReplyNotReceived",
                     {kGreeting, kEhloOk, ResetAt(Wait::Lines)},
                     Auth::None,
                     "554 MAIL FROM receipt error (Connection reset by peer while sending MAIL "
                     "FROM)",
                     {"EHLO", "MAIL"}},
        DialogueCase{"MailFromRefused",
                     {kGreeting, kEhloOk, OnLine("550 not you\r\n"), kBye},
                     Auth::None,
                     "550 not you\r\n",
                     {"EHLO", "MAIL", "QUIT"}},
        DialogueCase{"GarbageForMailFrom",
                     {kGreeting, kEhloOk, OnLine("2500 ok\r\n")},
                     Auth::None,
                     "554 MAIL FROM receipt error (malformed reply \"2500\" while sending MAIL "
                     "FROM)",
                     {"EHLO", "MAIL"}},
        // With no recipient taken there is no DATA.
        DialogueCase{"RcptRefusedEndsBeforeData",
                     {kGreeting, kEhloOk, kOk, OnLine("550 no such user\r\n"), kBye},
                     Auth::None,
                     "550 no such user\r\n",
                     {"EHLO", "MAIL", "RCPT", "QUIT"}},
        DialogueCase{"RcptReplyStalls",
                     {kGreeting, kEhloOk, kOk, StallAt(Wait::Lines)},
                     Auth::None,
                     "554 RCPT TO receipt error (timed out while sending RCPT TO)",
                     {"EHLO", "MAIL", "RCPT"}},
        DialogueCase{"DataReplyNotReceived",
                     {kGreeting, kEhloOk, kOk, kOk, ResetAt(Wait::Lines)},
                     Auth::None,
                     "554 DATA, server response error (Connection reset by peer while sending "
                     "the DATA command)",
                     {"EHLO", "MAIL", "RCPT", "DATA"}},
        DialogueCase{"DataRefused",
                     {kGreeting, kEhloOk, kOk, kOk, OnLine("503 bad sequence\r\n"), kBye},
                     Auth::None,
                     "503 bad sequence\r\n",
                     {"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}},
        // A 250 where 354 belongs must not read as delivered.
        DialogueCase{"DataAnsweredWith250",
                     {kGreeting, kEhloOk, kOk, kOk, OnLine("250 ok\r\n"), kBye},
                     Auth::None,
                     "554 Transaction failed: 250 ok\r\n",
                     {"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}},
        DialogueCase{"MessageReplyNotReceived",
                     {kGreeting, kEhloOk, kOk, kOk, kGoAhead, ResetAt(Wait::Data)},
                     Auth::None,
                     "554 DATA, server response error (actual send) (Connection reset by peer "
                     "while sending end of data -- message may be sent more than once)",
                     {"EHLO", "MAIL", "RCPT", "DATA", "MESSAGE"}},
        DialogueCase{"MessageRefused",
                     {kGreeting, kEhloOk, kOk, kOk, kGoAhead, OnData("552 too big\r\n"), kBye},
                     Auth::None,
                     "552 too big\r\n",
                     {"EHLO", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        DialogueCase{"QuitUnansweredStillDelivered",
                     {kGreeting, kEhloOk, kOk, kOk, kGoAhead, kQueued, StallAt(Wait::Lines)},
                     Auth::None,
                     "250 queued as 7\r\n",
                     {"EHLO", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        DialogueCase{"LongEhloReplyInOnePiece",
                     {kGreeting, OnLine(kLongReply), kOk, kOk, kGoAhead, kQueued, kBye},
                     Auth::None,
                     "250 queued as 7\r\n",
                     {"EHLO", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        DialogueCase{"LongReplyToTheMessage",
                     {kGreeting, kEhloOk, kOk, kOk, kGoAhead, OnData(kLongReply), kBye},
                     Auth::None,
                     kLongReply.substr(0, 1023),
                     {"EHLO", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Login, DialogueTest,
    ::testing::Values(
        DialogueCase{"EhloRefusedWithAuth",
                     {kGreeting, OnLine("500 what\r\n"), kBye},
                     Auth::Login,
                     "554 possibly trying to use AUTH without ESMTP server, ERROR!",
                     {"EHLO", "QUIT"}},
        DialogueCase{"LoginDelivered",
                     {kGreeting, kEhloOk, kUserPrompt, kPasswordPrompt, kAuthOk, kOk, kOk, kGoAhead,
                      kQueued, kBye},
                     Auth::Login,
                     "250 queued as 7\r\n",
                     {"EHLO", "LOGIN", "USER", "PASSWORD", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        DialogueCase{"OtherLoginPrompts",
                     {kGreeting, kEhloOk, OnLine("334 VXNlciBOYW1lAA==\r\n"),
                      OnLine("334 UGFzc3dvcmQA\r\n"), kAuthOk, kOk, kOk, kGoAhead, kQueued, kBye},
                     Auth::Login,
                     "250 queued as 7\r\n",
                     {"EHLO", "LOGIN", "USER", "PASSWORD", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        DialogueCase{"EhloLinePerPacketAuthInTheLast",
                     {kGreeting,
                      InPackets(OnLine(""), {"250-scripted\r\n", "250-SIZE 1000\r\n", "250 AUTH LOGIN\r\n"}),
                      kUserPrompt, kPasswordPrompt, kAuthOk, kOk, kOk, kGoAhead, kQueued, kBye},
                     Auth::Login,
                     "250 queued as 7\r\n",
                     {"EHLO", "LOGIN", "USER", "PASSWORD", "MAIL_SIZE", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        DialogueCase{"LoginNotOffered",
                     {kGreeting, OnLine("250 AUTH PLAIN\r\n"), kBye},
                     Auth::Login,
                     "554 LOGIN Authentication not supported by SMTP server!",
                     {"EHLO", "QUIT"}},
        // The server's name is no offer, however it is spelt.
        DialogueCase{"HostNameContainingLoginIsNoOffer",
                     {kGreeting, OnLine("250-LOGIN.example.org\r\n250 AUTH PLAIN\r\n"), kBye},
                     Auth::Login,
                     "554 LOGIN Authentication not supported by SMTP server!",
                     {"EHLO", "QUIT"}},
        DialogueCase{"OldAuthFormIsFound",
                     {kGreeting, OnLine("250-scripted\r\n250 AUTH=LOGIN\r\n"), kUserPrompt,
                      kPasswordPrompt, kAuthOk, kOk, kOk, kGoAhead, kQueued, kBye},
                     Auth::Login,
                     "250 queued as 7\r\n",
                     {"EHLO", "LOGIN", "USER", "PASSWORD", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        DialogueCase{"LowerCaseMechanismIsFound",
                     {kGreeting, OnLine("250 auth login\r\n"), kUserPrompt, kPasswordPrompt,
                      OnLine("535 no\r\n"), kBye},
                     Auth::Login,
                     "535 no\r\n",
                     {"EHLO", "LOGIN", "USER", "PASSWORD", "QUIT"}},
        DialogueCase{"UnknownMechanism",
                     {kGreeting, kEhloOk, kBye},
                     Auth::Unknown,
                     "554 Tarnpost only handles LOGIN or PLAIN authentication at present!",
                     {"EHLO", "QUIT"}},
        DialogueCase{"UserQuestionNotReceived",
                     {kGreeting, kEhloOk, ResetAt(Wait::Lines)},
                     Auth::Login,
                     "554 receive failure: waiting on username question! (Connection reset by "
                     "peer while starting AUTH LOGIN)",
                     {"EHLO", "LOGIN"}},
        DialogueCase{"LoginRefused",
                     {kGreeting, kEhloOk, OnLine("504 unrecognized\r\n"), kBye},
                     Auth::Login,
                     "504 unrecognized\r\n",
                     {"EHLO", "LOGIN", "QUIT"}},
        DialogueCase{"PasswordQuestionNotReceived",
                     {kGreeting, kEhloOk, kUserPrompt, ResetAt(Wait::Lines)},
                     Auth::Login,
                     "554 receive failure: waiting on password question! (Connection reset by "
                     "peer while sending the user name)",
                     {"EHLO", "LOGIN", "USER"}},
        DialogueCase{"UserRefused",
                     {kGreeting, kEhloOk, kUserPrompt, OnLine("535 no\r\n"), kBye},
                     Auth::Login,
                     "535 no\r\n",
                     {"EHLO", "LOGIN", "USER", "QUIT"}},
        DialogueCase{"LoginResultNotReceived",
                     {kGreeting, kEhloOk, kUserPrompt, kPasswordPrompt, ResetAt(Wait::Lines)},
                     Auth::Login,
                     "554 receive failure: waiting on auth login response! (Connection reset by "
                     "peer while sending the password)",
                     {"EHLO", "LOGIN", "USER", "PASSWORD"}},
        DialogueCase{"CredentialsRefused",
                     {kGreeting, kEhloOk, kUserPrompt, kPasswordPrompt,
                      OnLine("535 5.7.8 Authentication credentials invalid\r\n"), kBye},
                     Auth::Login,
                     "535 5.7.8 Authentication credentials invalid\r\n",
                     {"EHLO", "LOGIN", "USER", "PASSWORD", "QUIT"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PlainAuth, DialogueTest,
    ::testing::Values(
        DialogueCase{"PlainDelivered",
                     {kGreeting, kEhloOk, kAuthOk, kOk, kOk, kGoAhead, kQueued, kBye},
                     Auth::Plain,
                     "250 queued as 7\r\n",
                     {"EHLO", "PLAIN", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}},
        // A plain port, or AUTH only inside TLS: the text says what came and the way out.
        DialogueCase{"NoAuthOfferedAtAll",
                     {kGreeting, OnLine("250-scripted\r\n250-PIPELINING\r\n250 SIZE 1000\r\n"), kBye},
                     Auth::Plain,
                     "554 the server offers no login (AUTH) although a user name is set; it offers: (PIPELINING, "
                     "SIZE 1000). No message is sent without the login: use port 587 with STARTTLS, or 465 (TLS)",
                     {"EHLO", "QUIT"}},
        DialogueCase{"PlainNotOffered",
                     {kGreeting, OnLine("250 AUTH LOGIN\r\n"), kBye},
                     Auth::Plain,
                     "554 PLAIN Authentication not supported by SMTP server!",
                     {"EHLO", "QUIT"}},
        DialogueCase{"PlainResultNotReceived",
                     {kGreeting, kEhloOk, ResetAt(Wait::Lines)},
                     Auth::Plain,
                     "554 receive failure: waiting on auth plain authenticated response! "
                     "(Connection reset by peer while sending AUTH PLAIN)",
                     {"EHLO", "PLAIN"}},
        DialogueCase{"PlainRefused",
                     {kGreeting, kEhloOk, OnLine("535 no\r\n"), kBye},
                     Auth::Plain,
                     "535 no\r\n",
                     {"EHLO", "PLAIN", "QUIT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that offers STARTTLS but does not go through with it: the attempt
// ends, and no credential and no mail goes out in the clear.
const test::ServerStep kEhloStartTls =
    OnLine("250-scripted\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN\r\n");

INSTANTIATE_TEST_SUITE_P(
    StartTls, DialogueTest,
    ::testing::Values(
        DialogueCase{"RefusedLeavesTheReplyAndQuits",
                     {kGreeting, kEhloStartTls, OnLine("454 4.7.0 TLS not available\r\n"), kBye},
                     Auth::None,
                     "454 4.7.0 TLS not available\r\n",
                     {"EHLO", "STARTTLS", "QUIT"}},
        DialogueCase{"RefusedNeverFallsBackToPlainLogin",
                     {kGreeting, kEhloStartTls, OnLine("454 4.7.0 TLS not available\r\n"), kBye},
                     Auth::Login,
                     "454 4.7.0 TLS not available\r\n",
                     {"EHLO", "STARTTLS", "QUIT"}},
        DialogueCase{"OfferInLowerCase",
                     {kGreeting, OnLine("250-scripted\r\n250 starttls\r\n"),
                      OnLine("454 later\r\n"), kBye},
                     Auth::None,
                     "454 later\r\n",
                     {"EHLO", "STARTTLS", "QUIT"}},
        DialogueCase{"AnsweredWith250IsNoDelivery",
                     {kGreeting, kEhloStartTls, kOk, kBye},
                     Auth::None,
                     "554 Transaction failed: 250 ok\r\n",
                     {"EHLO", "STARTTLS", "QUIT"}},
        DialogueCase{"NotAnswered",
                     {kGreeting, kEhloStartTls, StallAt(Wait::Lines)},
                     Auth::Plain,
                     "554 Transaction failed: STARTTLS receipt (timed out while sending "
                     "STARTTLS)",
                     {"EHLO", "STARTTLS"}},
        DialogueCase{"ServerClosesAfterTheCommand",
                     {kGreeting, kEhloStartTls, CloseAt(Wait::Lines)},
                     Auth::Login,
                     "554 Transaction failed: STARTTLS receipt (connection closed by the server "
                     "while sending STARTTLS)",
                     {"EHLO", "STARTTLS"}},
        DialogueCase{"OfferPastTheFirst1023BytesIsSeen",
                     {kGreeting,
                      OnLine("250-scripted\r\n250-AUTH LOGIN PLAIN\r\n250-X-" +
                             std::string(1100, 'x') + "\r\n250 STARTTLS\r\n"),
                      OnLine("454 later\r\n"), kBye},
                     Auth::Login,
                     "454 later\r\n",
                     {"EHLO", "STARTTLS", "QUIT"}},
        DialogueCase{"KeywordInsideAnotherIsNoOffer",
                     {kGreeting, OnLine("250-scripted\r\n250 X-STARTTLS-LATER\r\n"), kOk, kOk,
                      kGoAhead, kQueued, kBye},
                     Auth::None,
                     "250 queued as 7\r\n",
                     {"EHLO", "MAIL", "RCPT", "DATA", "MESSAGE", "QUIT"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake fails against a server that answers 220 but speaks no TLS:
// the attempt ends with the handshake text and nothing more is sent.
TEST(StartTlsHandshake, FailureEndsTheAttemptWithItsReason)
{
    ScopedSessionLimitsForTesting limits{{2s, 2s, 2s, 2s}};
    ScriptedSmtpServer server({{kGreeting, kEhloStartTls, OnLine("220 go ahead\r\n"),
                                OnLines(1, "garbage that is no TLS record\r\n")}});
    const auto mailer = MakeMailer(server.Port(), Auth::Login);
    mailer->Send();
    const std::string prefix = "554 Transaction failed: TLS handshake error: ";
    EXPECT_EQ(mailer->GetResponse().substr(0, prefix.size()), prefix) << mailer->GetResponse();
    EXPECT_GT(mailer->GetResponse().size(), prefix.size());
    EXPECT_FALSE(mailer->SentCredentialsInClear());
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::string received = server.Received(0);
    EXPECT_EQ(received.find("auth"), std::string::npos);
    EXPECT_EQ(received.find(kUser64), std::string::npos);
}

// A server that never finishes the handshake meets the connect limit, after
// STARTTLS and on the implicit-TLS port alike.
TEST(StartTlsHandshake, NeverFinishedEndsAtTheLimit)
{
    ScopedSessionLimitsForTesting limits{{300ms, 2s, 2s, 2s}};
    ScriptedSmtpServer afterStartTls(
        {{kGreeting, kEhloStartTls, OnLine("220 go ahead\r\n"), StallAt()}});
    const auto upgraded = MakeMailer(afterStartTls.Port(), Auth::Login);
    upgraded->Send();
    EXPECT_EQ(upgraded->GetResponse(), "554 Transaction failed: TLS handshake error: timed out");

    ScriptedSmtpServer implicit({{StallAt()}});
    ScopedImplicitTlsPortForTesting implicitPort(implicit.Port());
    const auto fromTheStart = MakeMailer(implicit.Port(), Auth::Login);
    fromTheStart->Send();
    EXPECT_EQ(fromTheStart->GetResponse(), "554 Transaction failed: TLS handshake error: timed out");
}

struct InClearCase {
    const char* name;
    ServerScript script;
    Auth auth;
    bool noted;
};

void PrintTo(const InClearCase& c, std::ostream* os)
{
    *os << c.name;
}

class CredentialsInClearTest : public ::testing::TestWithParam<InClearCase> {};

// The host warns on this note, so it must mean that a credential went out.
TEST_P(CredentialsInClearTest, IsNotedOnlyOnceACredentialWentOut)
{
    const InClearCase& c = GetParam();
    ScriptedSmtpServer server({c.script});
    const auto mailer = MakeMailer(server.Port(), c.auth);
    mailer->Send();
    EXPECT_EQ(mailer->SentCredentialsInClear(), c.noted) << mailer->GetResponse();
}

INSTANTIATE_TEST_SUITE_P(
    Logins, CredentialsInClearTest,
    ::testing::Values(
        InClearCase{"PlainSent", {kGreeting, kEhloOk, kAuthOk, kOk, kOk, kGoAhead, kQueued, kBye},
                    Auth::Plain, true},
        InClearCase{"LoginUserNameSent", {kGreeting, kEhloOk, kUserPrompt, OnLine("535 no\r\n"), kBye},
                    Auth::Login, true},
        InClearCase{"LoginRefusedBeforeAnyCredential", {kGreeting, kEhloOk, OnLine("504 no\r\n"), kBye},
                    Auth::Login, false},
        InClearCase{"NoLogin", test::AcceptingScript(), Auth::None, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct EarlyCase {
    const char* name;
    std::string to;
    std::string sender;
    std::string server;
    bool useMx;
    std::string response;
};

void PrintTo(const EarlyCase& c, std::ostream* os)
{
    *os << c.name;
}

class BeforeTheNetworkTest : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(BeforeTheNetworkTest, EndsWithTheFixedText)
{
    const EarlyCase& c = GetParam();
    SmtpMailer mailer(c.to, c.sender, "s", "b", c.server, 25, c.useMx);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), c.response);
}

INSTANTIATE_TEST_SUITE_P(
    Tests, BeforeTheNetworkTest,
    ::testing::Values(
        EarlyCase{"NoRecipientComesFirst", "", "", "127.0.0.1", false,
                  "451 Requested action aborted: local error: No recipient address given"},
        EarlyCase{"NoSender", "to@example.org", "", "127.0.0.1", false,
                  "451 Requested action aborted: local error: No sender address given"},
        // A composed message would have a From field without an address.
        EarlyCase{"NullSenderOfAComposedMessage", "to@example.org", "<>", "127.0.0.1", false,
                  "451 Requested action aborted: local error: No sender address given"},
        EarlyCase{"NoServer", "to@example.org", "from@example.org", "", false,
                  "451 Requested action aborted: local error: No SMTP/name server/smtp server"},
        EarlyCase{"NoNameServerForMx", "to@example.org", "from@example.org", "", true,
                  "451 Requested action aborted: local error: No SMTP/name server/smtp server"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NullSenderCase {
    const char* name;
    ServerScript script;
    Auth auth;
    // What the server receives before MAIL FROM, as in DialogueCase.
    std::vector<std::string> before;
};

void PrintTo(const NullSenderCase& c, std::ostream* os)
{
    *os << c.name;
}

class NullSenderTest : public ::testing::TestWithParam<NullSenderCase> {
protected:
    ScopedSessionLimitsForTesting limits_{{2s, 2s, 2s, 2s}};
};

// A bounce or an automatic reply: a prebuilt message whose envelope has the
// null reverse-path goes to a relay as MAIL FROM:<>, whatever the login, and
// with its own From field untouched.
TEST_P(NullSenderTest, GoesWithAnEmptyReversePath)
{
    const NullSenderCase& c = GetParam();
    ScriptedSmtpServer server({c.script});
    auto mailer = std::make_unique<SmtpMailer>("to@example.org", std::string(kNullReversePath), "", "",
                                               "127.0.0.1", server.Port(), false);
    if (c.auth != Auth::None) {
        mailer->SetUserName(kUser);
        mailer->SetPassword(kPassword);
        mailer->SetAuthType(c.auth == Auth::Login ? kAuthTypeLogin : kAuthTypePlain);
    }
    const std::string text = "From: Vacation <away@example.org>\nSubject: Away\n\nBack on Monday.\n";
    mailer->SetPrebuiltMessage(text);
    EXPECT_EQ(mailer->GetEnvelopeSender(), EnvelopeSender::Null);
    mailer->Send();
    EXPECT_EQ(mailer->GetResponse(), "250 queued as 7\r\n");
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    std::vector<std::string> received = c.before;
    received.insert(received.end(), {"MAIL FROM:<>\r\n", "RCPT", "DATA", DataStreamText(PrebuiltMessageText(text)), "QUIT"});
    EXPECT_EQ(server.Received(0), Expand(received, *mailer));
}

INSTANTIATE_TEST_SUITE_P(
    Relay, NullSenderTest,
    ::testing::Values(
        NullSenderCase{"NoLogin", {kGreeting, kEhloOk, kOk, kOk, kGoAhead, kQueued, kBye}, Auth::None, {"EHLO"}},
        NullSenderCase{"Login",
                       {kGreeting, kEhloOk, kUserPrompt, kPasswordPrompt, kAuthOk, kOk, kOk, kGoAhead, kQueued,
                        kBye},
                       Auth::Login,
                       {"EHLO", "LOGIN", "USER", "PASSWORD"}},
        NullSenderCase{"Plain",
                       {kGreeting, kEhloOk, kAuthOk, kOk, kOk, kGoAhead, kQueued, kBye},
                       Auth::Plain,
                       {"EHLO", "PLAIN"}},
        NullSenderCase{"Pipelined",
                       {kGreeting, OnLine("250-scripted\r\n250 PIPELINING\r\n"),
                        OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n"), kQueued, kBye},
                       Auth::None,
                       {"EHLO"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpSession, LineBreaksInAddressesAreLeftOut)
{
    EXPECT_EQ(MailFromCommand("a\r\nRSET@b"), "MAIL FROM:<aRSET@b>\r\n");
    EXPECT_EQ(RcptToCommand("x@\ny\r"), "RCPT TO:<x@y>\r\n");
    EXPECT_EQ(RcptToCommand(""), "RCPT TO:<>\r\n");
}

TEST(SmtpSession, AHostNameIsLookedUp)
{
    ScriptedSmtpServer server({test::AcceptingScript()});
    SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", "localhost", server.Port(),
                      false);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), "250 2.0.0 Ok: queued as 1\r\n");
}

TEST(SmtpSession, ARefusedConnectionGivesTheConnectText)
{
    const std::uint16_t port = test::FreeLoopbackPort();
    SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", "127.0.0.1", port, false);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), "554 Transaction failed: server connect error (127.0.0.1 port " +
                                        std::to_string(port) + ": Connection refused)");
}

TEST(SmtpSession, EveryRecipientGetsItsCommand)
{
    ScriptedSmtpServer server({test::AcceptingScript(3)});
    SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", "127.0.0.1", server.Port(),
                      false);
    mailer.AddRecipient("cc@example.org", kCc);
    mailer.AddRecipient("bcc@example.org", kBcc);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), "250 2.0.0 Ok: queued as 1\r\n");
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_NE(server.Received().find("RCPT TO:<to@example.org>\r\nRCPT TO:<cc@example.org>\r\n"
                                     "RCPT TO:<bcc@example.org>\r\nDATA\r\n"),
              std::string::npos);
}

std::unique_ptr<SmtpMailer> MailerWithCcs(std::uint16_t port, std::size_t ccs)
{
    auto mailer = MakeMailer(port, Auth::None);
    for (std::size_t i = 0; i < ccs; ++i) {
        mailer->AddRecipient("cc" + std::to_string(i) + "@example.org", kCc);
    }
    return mailer;
}

// The first reply that does not come ends the attempt: one limit, not one per
// recipient, and no command after it.
// The reset may meet the RCPT TO's write or its read, whichever comes first;
// either way the attempt ends there.
TEST(SmtpSession, AResetAfterMailFromEndsAtRcptTo)
{
    ScopedSessionLimitsForTesting limits{{500ms, 500ms, 500ms, 500ms}};
    ScriptedSmtpServer server({{kGreeting, kEhloOk, ResetAt(Wait::Lines, "250 ok\r\n")}});
    const auto mailer = MakeMailer(server.Port(), Auth::None);
    mailer->Send();
    const std::string cause = " (Connection reset by peer while sending RCPT TO)";
    EXPECT_TRUE(mailer->GetResponse() == "554 Transaction failed" + cause ||
                mailer->GetResponse() == "554 RCPT TO receipt error" + cause)
        << mailer->GetResponse();
    EXPECT_EQ(mailer->GetOutcome().stage, Stage::RcptTo);
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(server.Received(), Expand({"EHLO", "MAIL"}, *mailer));
}

TEST(SmtpSession, StalledRecipientRepliesCostOneLimit)
{
    ScopedSessionLimitsForTesting limits{{500ms, 500ms, 500ms, 500ms}};
    ScriptedSmtpServer server({{kGreeting, kEhloOk, kOk, StallAt(Wait::Lines)}});
    const auto mailer = MailerWithCcs(server.Port(), 9);
    mailer->Send();
    EXPECT_EQ(mailer->GetResponse(), "554 RCPT TO receipt error (timed out while sending RCPT TO)");
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(server.Received(), Expand({"EHLO", "MAIL", "RCPT"}, *mailer));
    const DeliveryOutcome& outcome = mailer->GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 10u);
    EXPECT_EQ(outcome.Count(RecipientFate::Pending), 10u);
    EXPECT_EQ(outcome.stage, Stage::RcptTo);
    EXPECT_EQ(outcome.origin, ReplyOrigin::Mailer);
}

// A reply that comes after its limit is never taken for the next command's.
TEST(SmtpSession, ALateRecipientReplyIsNeverReadAsAnother)
{
    ScopedSessionLimitsForTesting limits{{500ms, 500ms, 500ms, 500ms}};
    test::ServerStep late = OnLine("250 2.1.5 late but fine\r\n");
    late.delay = 900ms;
    ScriptedSmtpServer server({{kGreeting, kEhloOk, kOk, late, kOk, kGoAhead, kQueued, kBye}});
    const auto mailer = MailerWithCcs(server.Port(), 1);
    mailer->Send();
    EXPECT_EQ(mailer->GetResponse(), "554 RCPT TO receipt error (timed out while sending RCPT TO)");
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(server.Received(), Expand({"EHLO", "MAIL", "RCPT"}, *mailer));
    EXPECT_EQ(mailer->GetOutcome().Count(RecipientFate::Accepted), 0u);
}

struct FateCase {
    const char* name;
    std::vector<std::string> rcptReplies;  // one per recipient: the To and two Ccs
    std::string dataReply;                 // "" when DATA is not reached
    std::string endReply;                  // "" when the message is not sent
    std::vector<RecipientFate> fates;
    std::string response;
};

void PrintTo(const FateCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecipientFateTest : public ::testing::TestWithParam<FateCase> {};

TEST_P(RecipientFateTest, EachRecipientGetsTheFateItsRepliesGive)
{
    const FateCase& c = GetParam();
    ServerScript script{kGreeting, kEhloOk, kOk};
    for (const std::string& reply : c.rcptReplies) {
        script.push_back(OnLine(reply));
    }
    if (!c.dataReply.empty()) {
        script.push_back(OnLine(c.dataReply));
    }
    if (!c.endReply.empty()) {
        script.push_back(OnData(c.endReply));
    }
    script.push_back(kBye);
    ScriptedSmtpServer server({script});
    const auto mailer = MailerWithCcs(server.Port(), 2);
    mailer->Send();
    std::vector<RecipientFate> fates;
    for (const RecipientOutcome& recipient : mailer->GetOutcome().recipients) {
        fates.push_back(recipient.fate);
    }
    EXPECT_EQ(fates, c.fates);
    EXPECT_EQ(mailer->GetResponse(), c.response);
}

using Fate = RecipientFate;
const std::string k250 = "250 ok\r\n";
const std::string k550 = "550 5.1.1 No such user\r\n";
const std::string k451 = "451 4.2.0 Busy\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, RecipientFateTest,
    ::testing::Values(
        FateCase{"AllAccepted", {k250, k250, k250}, "354 go\r\n", "250 queued\r\n",
                 {Fate::Accepted, Fate::Accepted, Fate::Accepted}, "250 queued\r\n"},
        // The delivery to the others is no reason to hide the one left for later.
        FateCase{"OneRefusedOneBusy", {k250, k550, k451}, "354 go\r\n", "250 queued\r\n",
                 {Fate::Accepted, Fate::Refused, Fate::Pending}, k451},
        FateCase{"AllRefused", {k550, k550, k550}, "", "",
                 {Fate::Refused, Fate::Refused, Fate::Refused}, k550},
        FateCase{"RefusedAndBusyNoData", {k550, k451, k550}, "", "",
                 {Fate::Refused, Fate::Pending, Fate::Refused}, k550},
        FateCase{"PermanentEndOfData", {k250, k250, k550}, "354 go\r\n", "554 5.6.0 Content rejected\r\n",
                 {Fate::Refused, Fate::Refused, Fate::Refused}, "554 5.6.0 Content rejected\r\n"},
        FateCase{"TransientEndOfData", {k250, k250, k250}, "354 go\r\n", "452 4.3.1 Full\r\n",
                 {Fate::Pending, Fate::Pending, Fate::Pending}, "452 4.3.1 Full\r\n"},
        FateCase{"PermanentData", {k250, k451, k250}, "554 5.5.0 No\r\n", "",
                 {Fate::Refused, Fate::Pending, Fate::Refused}, "554 5.5.0 No\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpSession, AStopFromAnotherThreadEndsAStalledSend)
{
    ScriptedSmtpServer server({{StallAt()}});
    SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", "127.0.0.1", server.Port(),
                      false);
    std::stop_source stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    mailer.Send(stop.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(mailer.GetResponse(), "554 Transaction failed: server connect response error "
                                    "(cancelled while receiving the initial server greeting)");
    stopper.join();
}

TEST(SmtpSession, AStopRequestedBeforeSendTouchesNoServer)
{
    ScriptedSmtpServer server({test::AcceptingScript()});
    SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", "127.0.0.1", server.Port(),
                      false);
    std::stop_source stop;
    stop.request_stop();
    mailer.Send(stop.get_token());
    EXPECT_EQ(mailer.GetResponse(), "554 Transaction failed: server connect error (127.0.0.1 port " +
                                        std::to_string(server.Port()) + ": cancelled)");
    EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

}  // namespace
}  // namespace mailagent
