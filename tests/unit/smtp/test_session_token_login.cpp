// XOAUTH2 and OAUTHBEARER: the initial responses byte for byte, and the
// dialogue against the scripted server, refusal path included, with the
// token kept out of the response and the trace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Base64.h"
#include "DialogueTrace.h"
#include "Judge.h"
#include "SaslMechanisms.h"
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
using test::ServerScript;

TEST(TokenInitialResponse, MatchesThePublishedExamples)
{
    // Host and port matter to OAUTHBEARER alone, which writes them into its response; the XOAUTH2
    // row leaves them empty and 0.
    struct Case {
        TokenMechanism mechanism;
        TokenLogin login;
        std::string encoded;
    };
    const std::vector<Case> cases{
        // Google's XOAUTH2 protocol page.
        {TokenMechanism::XOAuth2,
         {"someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg", "", 0},
         "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhk"
         "SFJoZG1semRHRXVZMjl0Q2cBAQ=="},
        // RFC 7628 4.1, with the submission port.
        {TokenMechanism::OAuthBearer,
         {"user@example.com", "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==", "server.example.com", 587},
         "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9NTg3AWF1dGg9QmVhcmVy"
         "IHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB"},
    };
    // Each row is checked twice, as the bare encoded response and inside the complete command, so
    // a failure tells whether the content or its framing is wrong.
    for (const Case& c : cases) {
        EXPECT_EQ(Base64Encode(InitialResponse(c.mechanism, c.login), false), c.encoded);
        EXPECT_EQ(TokenAuthCommand(c.mechanism, c.login),
                  "auth " + std::string(MechanismName(c.mechanism)) + " " + c.encoded + "\r\n");
    }
}

TEST(TokenInitialResponse, EscapesTheSaslNameOfOAuthBearerOnly)
{
    // The name holds both characters that need escaping: a,b=c becomes a=2Cb=3Dc, since a bare
    // comma would end the name field. The expected literals are split before auth because a hex
    // escape takes in every hex digit that follows, and the a would be read as part of the \x01.
    const TokenLogin login{"a,b=c", "t", "h", 1};
    EXPECT_EQ(InitialResponse(TokenMechanism::OAuthBearer, login),
              "n,a=a=2Cb=3Dc,\x01host=h\x01port=1\x01" "auth=Bearer t\x01\x01");
    EXPECT_EQ(InitialResponse(TokenMechanism::XOAuth2, login), "user=a,b=c\x01" "auth=Bearer t\x01\x01");
}

TEST(TokenInitialResponse, KeepsALongTokenOnOneLine)
{
    // Long enough that an encoder which wraps its output would put in line breaks. The only
    // newline allowed is the last byte of the command, as an earlier one would end it too soon.
    const std::string token(2500, 'T');
    const std::string command = TokenAuthCommand(TokenMechanism::XOAuth2, {"u@example.org", token, "", 0});
    // The bound is 2500 * 4 / 3 = 3333 in whole numbers; the user name and the separators push the
    // real length above it.
    EXPECT_EQ(command.find('\n'), command.size() - 1);
    // 4/3 of the initial response, which holds the whole token.
    EXPECT_GT(command.size(), token.size() * 4 / 3);
}

constexpr const char* kUser = "ann@example.org";
// 2505 characters, so the dialogue tests also send a login line far longer than an ordinary
// command.
const std::string kToken = "ya29." + std::string(2500, 'k');

const test::ServerStep kGreeting = Greet("220 scripted ESMTP\r\n");
// Names password mechanisms beside both token ones, so the mechanism used must follow from the
// mailer's auth type and not from the order of the offer.
const test::ServerStep kEhlo = OnLine("250-scripted\r\n250 AUTH LOGIN PLAIN XOAUTH2 OAUTHBEARER\r\n");
const test::ServerStep kOk = OnLine("250 ok\r\n");
const test::ServerStep kGoAhead = OnLine("354 go ahead\r\n");
const test::ServerStep kQueued = OnData("250 queued\r\n");
const test::ServerStep kBye = OnLine("221 bye\r\n");
const test::ServerStep kAccepted = OnLine("235 2.7.0 Accepted\r\n");
// Gmail's refusal: Base64 of {"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"}.
const test::ServerStep kJsonChallenge =
    OnLine("334 eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==\r\n");
// One reply in two lines. The client must read both before QUIT, or the second would be taken for
// the answer to it.
const test::ServerStep kRefused = OnLine("535-5.7.8 Username and Password not accepted.\r\n535 5.7.8 more\r\n");

// Collects the whole dialogue in one string, so that a single search can show whether a secret
// appears anywhere in it.
class Trace final : public DialogueTrace {
public:
    void Line(TraceLine kind, std::string_view text) override
    {
        // Every kind other than Sent gets the mark of a received line.
        all += (kind == TraceLine::Sent ? "> " : "< ") + std::string(text) + "\n";
    }
    std::string all;
};

// One row: a mechanism, the server's side of the dialogue and the end expected from it.
struct TokenCase {
    const char* name;
    std::int32_t authType;
    ServerScript script;
    int code;               // the outcome's code
    // Kept apart from the code because not every failed AUTH speaks against the token: 535 and 501
    // count as a refused login here, 504 does not.
    bool loginRefused;      // judged as a refused login
    // Matched as a prefix of what follows the AUTH line, so the accepted rows need only name the
    // next command.
    std::string afterAuth;  // what the client sent after its AUTH line
};

void PrintTo(const TokenCase& c, std::ostream* os)
{
    *os << c.name;
}

class TokenDialogueTest : public ::testing::TestWithParam<TokenCase> {
protected:
    ScopedSessionLimitsForTesting limits_{{500ms, 500ms, 500ms, 500ms}};
};

TEST_P(TokenDialogueTest, SendsTheTokenOnceAndJudgesTheEnd)
{
    const TokenCase& c = GetParam();
    ScriptedSmtpServer server({c.script});
    SmtpMailer mailer("to@example.org", "from@example.org", "Hello", "Body", "127.0.0.1", server.Port(), false);
    mailer.SetUserName(kUser);
    mailer.SetPassword(kToken);
    mailer.SetAuthType(c.authType);
    Trace trace;
    mailer.SetTrace(&trace);
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(mailer.GetOutcome().code, c.code) << mailer.GetResponse();
    EXPECT_EQ(LoginRefused(mailer.GetOutcome()), c.loginRefused);
    const auto mechanism = TokenMechanismOf(c.authType);
    ASSERT_TRUE(mechanism.has_value());
    // Rebuilt from the same user, token, host and port the mailer has. The real port is needed
    // because OAUTHBEARER carries it inside the encoded response.
    const std::string command = TokenAuthCommand(*mechanism, {kUser, kToken, "127.0.0.1", server.Port()});
    const std::string received = server.Received(0);
    const std::size_t at = received.find(command);
    ASSERT_NE(at, std::string::npos) << received.substr(0, 200);
    EXPECT_TRUE(received.substr(at + command.size()).starts_with(c.afterAuth)) << received.substr(at + command.size());
    // Cuts the encoded response out of the command: it starts after the last space, and the 3
    // takes off that space and the line end. For a command of 19 bytes with its last space at
    // index 12, 19 - 12 - 3 leaves 4 characters.
    const std::string encoded = command.substr(command.rfind(' ') + 1, command.size() - command.rfind(' ') - 3);
    // The encoded form is searched for as well, since anyone can turn it back into the token.
    for (const std::string& secret : {kToken, encoded}) {
        EXPECT_EQ(mailer.GetResponse().find(secret), std::string::npos);
        EXPECT_EQ(trace.all.find(secret), std::string::npos);
    }
    // The login must still be visible in the trace, with its mechanism named and the response
    // masked; a trace that left the line out would pass the checks above.
    EXPECT_NE(trace.all.find("> auth " + std::string(MechanismName(*mechanism)) + " ********"), std::string::npos)
        << trace.all.substr(0, 400);
}

// After the 334 the client owes one more line before the server gives its verdict: XOAUTH2 sends
// an empty one, OAUTHBEARER sends AQ==. Only then does the 535 arrive, and it, not the challenge,
// sets the outcome. The last two rows are refused at once, so QUIT follows the AUTH line directly.
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, TokenDialogueTest,
    ::testing::Values(
        TokenCase{"XOAuth2Accepted", kAuthTypeXOAuth2,
                  {kGreeting, kEhlo, kAccepted, kOk, kOk, kGoAhead, kQueued, kBye}, 250, false, "MAIL FROM:"},
        TokenCase{"OAuthBearerAccepted", kAuthTypeOAuthBearer,
                  {kGreeting, kEhlo, kAccepted, kOk, kOk, kGoAhead, kQueued, kBye}, 250, false, "MAIL FROM:"},
        // The JSON challenge is answered with an empty line, then the 535 ends it.
        TokenCase{"XOAuth2RefusedThroughTheChallenge", kAuthTypeXOAuth2,
                  {kGreeting, kEhlo, kJsonChallenge, kRefused, kBye}, 535, true, "\r\nQUIT\r\n"},
        TokenCase{"OAuthBearerRefusedThroughTheChallenge", kAuthTypeOAuthBearer,
                  {kGreeting, kEhlo, kJsonChallenge, kRefused, kBye}, 535, true, "AQ==\r\nQUIT\r\n"},
        // Exchange: a token close to its end.
        TokenCase{"TokenExpiringSoon", kAuthTypeXOAuth2,
                  {kGreeting, kEhlo, OnLine("501 5.5.127 Token will expire soon\r\n"), kBye}, 501, true,
                  "QUIT\r\n"},
        TokenCase{"MechanismRefusedIsNoRefusedLogin", kAuthTypeOAuthBearer,
                  {kGreeting, kEhlo, OnLine("504 5.5.4 Unrecognized authentication type\r\n"), kBye}, 504,
                  false, "QUIT\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenDialogue, AMechanismTheServerDoesNotNameIsNeverTried)
{
    ScopedSessionLimitsForTesting limits({500ms, 500ms, 500ms, 500ms});
    // The server offers the other token mechanism but not the one configured. Switching to XOAUTH2
    // would meet a QUIT reply in place of a login reply, as the script has no step for it.
    ScriptedSmtpServer server({{kGreeting, OnLine("250-scripted\r\n250 AUTH LOGIN PLAIN XOAUTH2\r\n"), kBye}});
    SmtpMailer mailer("to@example.org", "from@example.org", "Hello", "Body", "127.0.0.1", server.Port(), false);
    mailer.SetUserName(kUser);
    mailer.SetPassword(kToken);
    mailer.SetAuthType(kAuthTypeOAuthBearer);
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    // The server never sends a 554; the mailer words this result itself after reading the EHLO
    // reply.
    EXPECT_EQ(mailer.GetResponse(), "554 OAUTHBEARER Authentication not supported by SMTP server!");
    EXPECT_FALSE(LoginRefused(mailer.GetOutcome()));
    // Received holds only what the client sent, so the AUTH in the server's offer does not count.
    // The search is in lower case, as the client writes the command.
    EXPECT_EQ(server.Received(0).find("auth"), std::string::npos);
}

}  // namespace
}  // namespace mailagent
