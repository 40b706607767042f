// The dialogue around the transaction: STARTTLS, credentials in the clear,
// the checks before the network, the null sender and what follows them.
#include "DialogueCases.h"

namespace mailagent {
namespace {

using namespace dialogue_test;
using namespace std::chrono_literals;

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
