// The whole SMTP dialogue of Send against the scripted server: the exact
// bytes sent and the response left, for every way a step can end. A failed
// write has no row of its own: it needs the peer's reset to land between its
// reply and our next command, an order no loopback peer can guarantee; the
// write path is the one every stage shares and the reset rows exercise it.
#include "DialogueCases.h"

namespace mailagent {
namespace {

using namespace dialogue_test;
using namespace std::chrono_literals;

// Runs one row of the tables below per test. A row gives the server's steps, the login to use, the
// response that must be left and the commands the server must have seen, as words that Expand
// turns into bytes. The limits are a member, so they are in force before the test body builds its
// mailer and until the fixture is destroyed. They turn a row with StallAt into a timeout after
// about half a second. The suites share this one body and differ only in the kind of login or in
// the STARTTLS offer.
class DialogueTest : public ::testing::TestWithParam<DialogueCase> {
protected:
    // Short enough that a stalled step ends the test quickly.
    ScopedSessionLimitsForTesting limits_{{500ms, 500ms, 500ms, 500ms}};
};

// Plays one dialogue from start to end and then looks at it from both sides: the response the
// mailer keeps, and the bytes the server got. The order matters: Send has to return before the
// response means anything, and the connection has to end before the received bytes are complete. A
// new way for a step to end therefore needs a new row, not a new test body.
TEST_P(DialogueTest, SendsTheExactCommandsAndLeavesTheResponse)
{
    const DialogueCase& c = GetParam();
    // The braces hold a list with a single script, for a single connection; the 1 waited for and
    // the index 0 read below go with it. The server must exist before the mailer, which needs its
    // port.
    ScriptedSmtpServer server({c.script});
    const auto mailer = MakeMailer(server.Port(), c.auth);
    // Send runs in this thread until the dialogue is over. The test judges it by GetResponse and
    // by what the server received.
    mailer->Send();
    // Compared byte for byte, line end included. A refusal from the server is kept as it came,
    // such as "550 not you\r\n". Where no usable reply came, the mailer writes its own 554 text,
    // which names the step and gives the cause in brackets and has no line end.
    EXPECT_EQ(mailer->GetResponse(), c.response);
    // The last bytes, such as QUIT, may still be on their way when Send returns, so reading
    // earlier could miss them. This is an ASSERT because a comparison with an unfinished record
    // would only add a misleading second failure.
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    // Expand builds its message text from the mailer after the sending, so its Date and Message-ID
    // need not equal those that went out. Both sides are masked the same way; all other bytes must
    // agree, including the order of the commands and the absence of further ones.
    EXPECT_EQ(test::WithMessageIdMasked(WithDateMasked(server.Received(0))),
              test::WithMessageIdMasked(WithDateMasked(Expand(c.received, *mailer))));
    // The response must not give away the credentials, neither as they are nor in the encoded
    // forms used on the wire. This matters most in the rows where a login step is refused or cut
    // off, since the mailer then writes about the very command that carried them. The check runs
    // for the rows without a login as well.
    for (const char* secret : {kUser, kPassword, kUser64, kPassword64, kPlain64}) {
        EXPECT_EQ(mailer->GetResponse().find(secret), std::string::npos) << secret;
    }
    // A server still there to answer it had its connection ended with QUIT.
    const test::ServerStep& last = c.script.back();
    // Looks only at scripts whose last step is a reply starting with 221, the answer to QUIT;
    // rfind with position 0 tests the start and nothing else. Scripts that end in a close, a reset
    // or a stall are passed over, and so are those that end in a malformed reply such as "2500
    // ok". The received bytes were compared above, so this guards the table: a row that provides a
    // goodbye must also list the QUIT that earns it.
    if (last.then == test::ServerStep::Then::Reply && !last.packets.empty() &&
        last.packets.front().rfind("221", 0) == 0) {
        // back() on an empty vector is undefined, so the test has to stop here if the row lists no
        // commands.
        ASSERT_FALSE(c.received.empty());
        EXPECT_EQ(c.received.back(), "QUIT");
    }
}

// One reply line of 4 + 1500 + 2 = 1506 bytes, more than the 1023 that are kept as a response. As
// the EHLO reply it must be read whole, or its rest would be taken for the answer to MAIL. As the
// answer to the message it is cut to "250 " and 1019 x, without the line end, and still counts as
// delivered.
const std::string kLongReply = "250 " + std::string(1500, 'x') + "\r\n";

// A well-formed refusal leaves the server's reply and is followed by QUIT. A close, reset, timeout
// or malformed reply leaves a 554 text and nothing more is sent, since the two sides may no longer
// agree on the step. A 250 in answer to DATA gets "554 Transaction failed: " in front, so that its
// leading 250 cannot pass for success. The NUL row gives the length 37 because a string made from
// the bare literal would stop at the NUL. The row names become part of the test names, so they
// must be unique within a suite and use only letters, digits and underscores.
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

// AUTH LOGIN takes three exchanges: the command, the user name, the password. Each has its own
// text for a lost reply, and a refusal at any of them ends in QUIT before MAIL. A mechanism that
// is not offered or not known ends the session right after EHLO, so no credential goes out. A
// refused EHLO does not fall back to HELO here, as it does without a login, because HELO brings no
// AUTH offer. In the row with one line per packet the offer comes last, so the reply must be
// gathered up to its final line; its SIZE line is also why MAIL_SIZE replaces MAIL.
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

// AUTH PLAIN needs one command and one reply, so a script has one step here where LOGIN has three.
// Two refusals by the mailer itself are kept apart: if AUTH is offered without PLAIN, the text
// names the mechanism; if there is no AUTH at all, it lists what was offered. That list leaves out
// the first line of the reply, which holds the server's name, so "250-scripted" does not appear
// and "PIPELINING, SIZE 1000" does. In both cases the session ends with QUIT and no mail is sent
// without the login.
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

}  // namespace
}  // namespace mailagent
