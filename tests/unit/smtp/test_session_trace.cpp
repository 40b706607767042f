// The dialogue as a trace sees it, and the probe that stops after the login:
// credentials never reach the trace, server bytes arrive printable, the
// message only as its size, and a probe sends no mail.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Base64.h"
#include "DialogueTrace.h"
#include "KeptSession.h"
#include "ScriptedSmtpServer.h"
#include "ServerProbe.h"
#include "SessionLimits.h"
#include "SmtpMailer.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using test::Greet;
using test::OnData;
using test::OnLine;
using test::ScriptedSmtpServer;
using test::ServerScript;

// Runs the mailer against a scripted SMTP server and compares the dialogue a trace recorded with
// the bytes the server received. A dialogue test builds its script from the steps below, gives the
// server's port to a mailer, attaches a RecordingTrace before the first command and reads All()
// once the exchange is over. Secrets() lists the forms in which the login could show up, and the
// login tests search the whole trace for them. Received() is read after the connection has ended,
// so that the record is complete. Masking is also checked directly, with no server.
constexpr const char* kUser = "ann.secret";
constexpr const char* kPassword = "pw-Hunter2";

const test::ServerStep kGreeting = Greet("220 scripted ESMTP\r\n");
// The first line names the server; the three after it are the offers the probe test expects back,
// in this order and without their reply codes.
const test::ServerStep kEhloAuth =
    OnLine("250-scripted\r\n250-SIZE 1000\r\n250-8BITMIME\r\n250 AUTH LOGIN PLAIN\r\n");
// One step serves both questions of a LOGIN dialogue: it answers the auth command and then the
// user name, so a script lists it twice before the verdict.
const test::ServerStep kPrompt = OnLine("334 VXNlcm5hbWU6\r\n");
const test::ServerStep kAuthOk = OnLine("235 2.7.0 accepted\r\n");
const test::ServerStep kBye = OnLine("221 bye\r\n");

// Keeps the dialogue in order, marking lines sent with "> ", lines received with "< " and the
// remaining kinds with "* ". All() ends each line with a newline, so a search for "> QUIT\n"
// proves that nothing follows on that line, and a search across a newline proves that two lines
// are neighbours.
class RecordingTrace final : public DialogueTrace {
public:
    void Line(TraceLine kind, std::string_view text) override
    {
        const char* mark = kind == TraceLine::Sent ? "> " : kind == TraceLine::Received ? "< " : "* ";
        lines.push_back(mark + std::string(text));
    }
    std::string All() const
    {
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    }
    std::vector<std::string> lines;
};

// The user name and password as typed, each in base64 as LOGIN sends it, and the joined PLAIN
// response. The joined form needs its own entry: base64 works on groups of three bytes, so
// encoding the parts together need not contain the encoding of a part.
std::vector<std::string> Secrets()
{
    // The NULs are appended as single characters to a std::string; written inside a C string, the
    // first one would end the text there.
    return {kUser, kPassword, Base64Encode(kUser, false), Base64Encode(kPassword, false),
            Base64Encode(std::string(kUser) + '\0' + kUser + '\0' + kPassword, false)};
}

// A mailer with a server and a login but no message, which is enough for a probe. The false turns
// off the MX lookup, so it connects to the given port on 127.0.0.1.
std::unique_ptr<SmtpMailer> LoginMailer(std::uint16_t port, std::int32_t authType)
{
    auto mailer = std::make_unique<SmtpMailer>(false, port);
    mailer->SetServer("127.0.0.1");
    mailer->SetUserName(kUser);
    mailer->SetPassword(kPassword);
    mailer->SetAuthType(authType);
    return mailer;
}

// The stage decides what is hidden, not the look of the line. A LOGIN answer is masked whole,
// while a PLAIN line keeps its command words: "auth PLAIN YW5u..." becomes "auth PLAIN ********".
// The line "auth LOGIN" carries no credential yet and stays readable.
TEST(MaskedLine, HidesOnlyTheCredentials)
{
    struct Case {
        Stage stage;
        const char* line;
        const char* shown;
    };
    for (const Case& c : {Case{Stage::AuthUser, "YW5uLnNlY3JldA==", "********"},
                          Case{Stage::AuthPassword, "cHctSHVudGVyMg==", "********"},
                          Case{Stage::AuthPlain, "auth PLAIN YW5uAGFubgBwdw==", "auth PLAIN ********"},
                          Case{Stage::AuthPlain, "auth", "auth ********"},
                          Case{Stage::AuthLogin, "auth LOGIN", "auth LOGIN"},
                          Case{Stage::MailFrom, "MAIL FROM:<a@b>", "MAIL FROM:<a@b>"}}) {
        EXPECT_EQ(MaskedLine(c.stage, c.line), c.shown) << c.line;
    }
}

// One login dialogue and its result: loggedIn is expected of both probe.loggedIn and probe.passed,
// and code is the server's reply that decided the login, 235 or 535 here.
struct ProbeCase {
    const char* name;
    std::int32_t authType;
    ServerScript script;
    bool loggedIn;
    int code;  // of the outcome
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

// Checks both sides of one probe: the server must have seen QUIT but no MAIL FROM, even after a
// refused login, and the trace must show the dialogue with its credentials masked.
TEST_P(ProbeTest, StopsAfterTheLoginAndShowsNoCredential)
{
    const ProbeCase& c = GetParam();
    ScriptedSmtpServer server({c.script});
    const auto mailer = LoginMailer(server.Port(), c.authType);
    RecordingTrace trace;
    mailer->SetTrace(&trace);
    ServerProbe probe;
    mailer->Probe(probe);

    EXPECT_TRUE(probe.reached);
    EXPECT_TRUE(probe.loginDue);
    EXPECT_EQ(probe.loggedIn, c.loggedIn) << mailer->GetResponse();
    EXPECT_EQ(probe.passed, c.loggedIn);
    EXPECT_EQ(probe.outcome.code, c.code) << mailer->GetResponse();
    EXPECT_EQ(probe.offers, (std::vector<std::string>{"SIZE 1000", "8BITMIME", "AUTH LOGIN PLAIN"}));
    EXPECT_TRUE(probe.tls.empty());
    // An assertion that stops the test here, because Received() may lack the QUIT while the
    // connection is still open.
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::string received = server.Received(0);
    EXPECT_EQ(received.find("MAIL FROM"), std::string::npos) << received;
    EXPECT_NE(received.find("QUIT\r\n"), std::string::npos) << received;
    const std::string shown = trace.All();
    for (const std::string& secret : Secrets())
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
    EXPECT_NE(shown.find("< 220 scripted ESMTP\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("< 250 AUTH LOGIN PLAIN\n"), std::string::npos) << shown;
    // PLAIN sends its response on the command line, so the command stays visible before the mask;
    // LOGIN sends the user name and password as lines of their own, which show as nothing but the
    // mask.
    EXPECT_NE(shown.find(c.authType == kAuthTypePlain ? "> auth PLAIN ********\n" : "> ********\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("> QUIT\n"), std::string::npos) << shown;
}

// The WrongPassword script differs from LoginWorks in its verdict alone, 535 for 235. It still
// ends with kBye, since the probe says QUIT after a refusal too.
INSTANTIATE_TEST_SUITE_P(
    Logins, ProbeTest,
    ::testing::Values(
        ProbeCase{"PlainWorks", kAuthTypePlain, {kGreeting, kEhloAuth, kAuthOk, kBye}, true, 235},
        ProbeCase{"LoginWorks", kAuthTypeLogin, {kGreeting, kEhloAuth, kPrompt, kPrompt, kAuthOk, kBye},
                  true, 235},
        ProbeCase{"WrongPassword", kAuthTypeLogin,
                  {kGreeting, kEhloAuth, kPrompt, kPrompt, OnLine("535 5.7.8 bad credentials\r\n"), kBye},
                  false, 535}),
    [](const auto& info) { return std::string(info.param.name); });

// With the MX lookup on, the probe ends unreached although a server name is set, and the outcome's
// origin says that the mailer itself, not a server, gave the reason.
TEST(Probe, WithMxLookupChecksNothing)
{
    SmtpMailer mailer(true, 25);
    mailer.SetServer("127.0.0.1");
    ServerProbe probe;
    mailer.Probe(probe);
    EXPECT_FALSE(probe.reached);
    EXPECT_FALSE(probe.passed);
    EXPECT_EQ(probe.outcome.origin, ReplyOrigin::Mailer);
}

// Terminal controls from a server reach the trace as '?': C1 controls in a
// reply, and an ESC, which makes the reply malformed, in the reason shown.
TEST(Trace, ServerEscapesArriveInert)
{
    ScopedSessionLimitsForTesting limits{{2s, 2s, 2s, 2s}};
    // The literals are split after \x9b because a hex escape takes in as many hex digits as
    // follow: unsplit, "\x9b2J" would read as the escape \x9b2, too large for a char. The greeting
    // holds the control once as a lone byte and once as the two-byte UTF-8 form.
    ScriptedSmtpServer server({{Greet("220 scripted \x9b" "2J \xc2\x9b" "31m ESMTP\r\n"),
                                OnLine("250-scripted \x1b]0;owned\x07\r\n250 \x1b[2J ok\r\n"), kBye}});
    const auto mailer = LoginMailer(server.Port(), kAuthTypePlain);
    RecordingTrace trace;
    mailer->SetTrace(&trace);
    ServerProbe probe;
    mailer->Probe(probe);
    EXPECT_FALSE(probe.passed);
    const std::string shown = trace.All();
    for (const char c : shown) {
        // Where plain char is signed, a byte such as 0x9b is negative and would fail the
        // comparison with 0x20; the cast gives it its value from 0 to 255.
        const auto byte = static_cast<unsigned char>(c);
        // Newlines pass because All() adds them. Bytes from 0x80 up pass here as well, so it is
        // the exact text expected next that proves the 0x9b bytes were written out as four visible
        // characters.
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << "byte " << int(byte) << " in\n" << shown;
    }
    EXPECT_NE(shown.find("< 220 scripted \\x9b2J \\xc2\\x9b31m ESMTP\n"), std::string::npos) << shown;
    // The bad line whole, to its end, not cut at the escape.
    EXPECT_NE(shown.find("* no reply: malformed reply \"250-scripted \\x1b]0;owned\\x07\""), std::string::npos)
        << shown;
}

// Send shows its message as a size: the body is the user's and may be long.
TEST(Trace, TheMessageIsSummarised)
{
    ScriptedSmtpServer server({test::AcceptingScript()});
    SmtpMailer mailer("to@example.org", "from@example.org", "Hello", "a body nobody should see",
                      "127.0.0.1", server.Port(), false);
    RecordingTrace trace;
    mailer.SetTrace(&trace);
    mailer.Send();
    ASSERT_EQ(mailer.GetOutcome().Count(RecipientFate::Accepted), 1u) << mailer.GetResponse();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::string received = server.Received(0);
    // The 6 skips "DATA\r\n" and the 5 takes in "\r\n.\r\n", so the size covers the end line as
    // well: a stream of "a\r\n.\r\n" would count as 6 bytes.
    const std::size_t data = received.find("DATA\r\n") + 6;
    const std::size_t end = received.find("\r\n.\r\n", data) + 5;
    const std::string shown = trace.All();
    EXPECT_NE(shown.find("> MAIL FROM:<from@example.org>\n< 250"), std::string::npos) << shown;
    EXPECT_NE(shown.find("> [message: " + std::to_string(end - data) + " bytes]\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("a body nobody"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Subject"), std::string::npos) << shown;
}

// A kept connection speaks between messages too: the held end of data sent
// alone and the closing QUIT reach the trace like any other line.
TEST(Trace, AKeptConnectionShowsWhatItSaysBetweenMessages)
{
    // Answers three lines at once, since this server offers PIPELINING and MAIL FROM, RCPT TO and
    // DATA may arrive together.
    const test::ServerStep envelope = test::OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n");
    ScriptedSmtpServer server({{kGreeting, OnLine("250-scripted\r\n250 PIPELINING\r\n"), envelope,
                                test::OnData("250 held one queued\r\n"), kBye}});
    std::stop_source stop;
    RecordingTrace trace;
    KeptSession kept(stop.get_token());
    // The session gets the trace as well as the mailer, because FlushHeld() and Close() speak
    // after Send() has returned.
    kept.SetTrace(&trace);
    kept.AllowHoldingEnd(true);
    SmtpMailer mailer("to@example.org", "from@example.org", "Hello", "Body", "127.0.0.1", server.Port(), false);
    mailer.SetTrace(&trace);
    mailer.Send({}, &kept);
    // Send() has come back with the final dot still unsent; without this state FlushHeld() would
    // have nothing to show.
    ASSERT_TRUE(kept.HoldsEnd()) << mailer.GetResponse();
    kept.FlushHeld();
    kept.Close();
    const std::string shown = trace.All();
    // One unbroken string, so it proves the order too: the dot, its reply, then QUIT and its
    // reply, with no other line between.
    EXPECT_NE(shown.find("> .\n< 250 held one queued\n> QUIT\n< 221 bye\n"), std::string::npos) << shown;
}

struct KeptLoginCase {
    const char* name;
    std::int32_t authType;
    ServerScript login;  // the server's steps for the login
};

void PrintTo(const KeptLoginCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeptLoginTrace : public ::testing::TestWithParam<KeptLoginCase> {};

// The login on a kept, pipelined connection whose end of data is held for
// the next message: the credentials show masked, and nowhere else.
TEST_P(KeptLoginTrace, ShowsNoCredentialAcrossMessages)
{
    const test::ServerStep envelope = test::OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n");
    ServerScript script{kGreeting,
                        OnLine("250-scripted\r\n250-PIPELINING\r\n250 AUTH LOGIN PLAIN\r\n")};
    // The login steps go in once, before the first envelope. A second login on this connection
    // would not fit the script, which goes straight from the first message's reply to the next
    // envelope.
    script.insert(script.end(), GetParam().login.begin(), GetParam().login.end());
    script.insert(script.end(), {envelope, OnData("250 first queued\r\n"), envelope,
                                 OnData("250 second queued\r\n"), kBye});
    ScriptedSmtpServer server({script});
    std::stop_source stop;
    RecordingTrace trace;
    KeptSession kept(stop.get_token());
    kept.SetTrace(&trace);
    // The first message leaves its end of data held, and the second goes out over the same
    // connection and sends its own end at once, so HoldsEnd() must equal holdEnd after each round.
    for (const bool holdEnd : {true, false}) {
        kept.AllowHoldingEnd(holdEnd);
        // A new mailer for each message, given the same login again; what carries over between the
        // rounds is the kept session.
        SmtpMailer mailer("to@example.org", "from@example.org", "Hello", "Body", "127.0.0.1",
                          server.Port(), false);
        mailer.SetUserName(kUser);
        mailer.SetPassword(kPassword);
        mailer.SetAuthType(GetParam().authType);
        mailer.SetTrace(&trace);
        mailer.Send({}, &kept);
        EXPECT_EQ(kept.HoldsEnd(), holdEnd) << mailer.GetResponse();
    }
    kept.Close();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    // One accepted connection proves that the second message reused the first one's, without which
    // the test would not cover the held end.
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
    const std::string shown = trace.All();
    EXPECT_NE(shown.find("< 250 second queued\n"), std::string::npos) << shown;
    for (const std::string& secret : Secrets())
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Logins, KeptLoginTrace,
    ::testing::Values(KeptLoginCase{"Plain", kAuthTypePlain, {kAuthOk}},
                      KeptLoginCase{"Login", kAuthTypeLogin, {kPrompt, kPrompt, kAuthOk}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
