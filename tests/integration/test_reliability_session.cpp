// The session against real peers where the network matters: the login rule
// for a relay off this machine (an address of a private network namespace),
// a reader slower than the end-of-data limit, and hostile bytes in replies
// kept off the log and the terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Base64.h"
#include "SessionLimits.h"
#include "SmtpMailer.h"
#include "test_reliability_support.h"

namespace mailagent::reliability {
namespace {

// Not on loopback: it lives on `lo` of this test's own network namespace.
constexpr const char* kOffMachineRelay = "10.9.9.9";
constexpr const char* kUser = "relay-user";
constexpr const char* kPassword = "relay-secret";
constexpr auto kRunLimit = 60s;

struct LoginCase {
    const char* name;
    const char* relay;
    bool loginSent;
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginRule : public testing::TestWithParam<LoginCase> {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetwork())
            GTEST_SKIP() << "no private network namespace available";
        const ProcessResult added =
            RunProgram({"/usr/sbin/ip", "addr", "add", std::string(kOffMachineRelay) + "/32", "dev", "lo"}, {}, 10s);
        if (added.exitCode != 0)
            GTEST_SKIP() << "cannot add " << kOffMachineRelay << " (exit " << added.exitCode << "): " << added.err;
    }
};

// Without TLS the password goes to a relay on this machine only; anywhere
// else the attempt ends before AUTH, and mailhost says what to do.
TEST_P(LoginRule, ThePasswordGoesInTheClearOnlyToThisMachine)
{
    const LoginCase& c = GetParam();
    FaultSmtpServer server(R"([{"fault":"behave"}])", c.relay);
    MailHost host;
    host.UseServer(server.Port(), c.relay);
    ASSERT_EQ(host.Set("Authentication Type", "1").exitCode, 0);
    ASSERT_EQ(host.Set("User Name", kUser).exitCode, 0);
    ASSERT_EQ(host.Set("Password", kPassword).exitCode, 0);

    const ProcessResult result = host.Run({"test-mail", "--to", "receiver@example.test"}, kRunLimit);
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(WaitUntil([&] { return server.FinishedConnections() == 1; }, 10s));
    const std::string transcript = server.Transcript(0);
    const std::string log = host.Log();
    for (const std::string& secret : {std::string(kPassword), Base64Encode(kPassword, false),
                                      Base64Encode(kUser, false)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
    }
    if (c.loginSent) {
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err << log;
        EXPECT_NE(transcript.find("auth LOGIN\r\n" + Base64Encode(kUser, false)), std::string::npos)
            << transcript;
        EXPECT_NE(result.err.find("the password went unencrypted to 127.0.0.1"), std::string::npos) << result.err;
        return;
    }
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err << log;
    EXPECT_EQ(transcript.find("auth"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find(Base64Encode(kUser, false)), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find(Base64Encode(kPassword, false)), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("MAIL FROM"), std::string::npos) << transcript;
    EXPECT_NE(result.out.find(kPasswordWithheldText), std::string::npos) << result.out;
    EXPECT_NE(log.find(std::string("got response: ") + std::string(kPasswordWithheldText)), std::string::npos)
        << log;
    EXPECT_NE(result.err.find("Use its TLS port"), std::string::npos) << result.err;
}

// check runs the same rule, says what became of the login and never
// mails anything.
TEST_P(LoginRule, CheckLogsInOnlyWhereDeliveryWould)
{
    const LoginCase& c = GetParam();
    FaultSmtpServer server(R"([{"fault":"behave"}])", c.relay);
    MailHost host;
    host.UseServer(server.Port(), c.relay);
    ASSERT_EQ(host.Set("Authentication Type", "2").exitCode, 0);
    ASSERT_EQ(host.Set("User Name", kUser).exitCode, 0);
    ASSERT_EQ(host.Set("Password", kPassword).exitCode, 0);

    const ProcessResult result = host.Run({"check", "--verbose"}, kRunLimit);
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(WaitUntil([&] { return server.FinishedConnections() == 1; }, 10s));
    const std::string transcript = server.Transcript(0);
    EXPECT_EQ(transcript.find("MAIL FROM"), std::string::npos) << transcript;
    EXPECT_EQ(server.MessageCount(), 0u);
    EXPECT_NE(result.out.find("reached: yes"), std::string::npos) << result.out;
    const std::string plain = Base64Encode(std::string(kUser) + '\0' + kUser + '\0' + kPassword, false);
    for (const std::string& secret : {std::string(kPassword), std::string(kUser), plain}) {
        EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
    }
    if (c.loginSent) {
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_NE(transcript.find("auth PLAIN " + plain), std::string::npos) << transcript;
        EXPECT_NE(result.out.find("login:   works"), std::string::npos) << result.out;
        EXPECT_NE(result.err.find("> auth PLAIN ********\n"), std::string::npos) << result.err;
        return;
    }
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(transcript.find("auth"), std::string::npos) << transcript;
    EXPECT_NE(result.out.find("login:   not tried: the password was not sent"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(kPasswordWithheldText), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Use its TLS port"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Relays, LoginRule,
                         testing::Values(LoginCase{"OffThisMachine", kOffMachineRelay, false},
                                         LoginCase{"OnLoopback", "127.0.0.1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A steady reader slower than the whole message allows within the limit:
// the limit counts from the last write that moved data, so it gets through.
// 21.6 MB at 40 KB/s against 300 s, scaled to a short test: the message
// takes twice the limit, and outgrows the socket buffers (up to 4 MB) so
// that the writes block, while the buffers drain well within the limit.
TEST(EndOfData, ASlowButSteadyReaderGetsTheWholeMessage)
{
    constexpr std::size_t kBytesPerSecond = 8 * 1024 * 1024;
    constexpr std::size_t kMessageBytes = 24 * 1024 * 1024;
    constexpr auto kLimit = 1500ms;
    ScopedSessionLimitsForTesting limits{{kLimit, kLimit, kLimit, kLimit}};
    FaultSmtpServer server(R"([{"fault":"throttle","bytes_per_second":)" + std::to_string(kBytesPerSecond) +
                           "}]");
    std::string body;
    const std::string line(78, 'x');
    while (body.size() < kMessageBytes)
        body += line + "\n";
    SmtpMailer mailer("receiver@example.test", "sender@example.test", "Slow reader", body, "127.0.0.1",
                      server.Port(), false);

    const auto started = std::chrono::steady_clock::now();
    mailer.Send();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(mailer.GetOutcome().Count(RecipientFate::Accepted), 1u) << mailer.GetResponse();
    // Else the reader was not slow enough for the case to mean anything.
    EXPECT_GT(took, kLimit);
    ASSERT_TRUE(WaitUntil([&] { return server.MessageCount() == 1; }, 10s));
    EXPECT_GT(server.Messages()[0].data.size(), kMessageBytes);
}

struct HostileCase {
    const char* name;
    const char* hex;       // the server's reply to MAIL FROM
    const char* logEntry;  // the entry it leads to
    const char* shown;     // how the text reads once printable
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileReplies : public testing::TestWithParam<HostileCase> {};

// Control bytes make a reply no reply; invalid UTF-8 becomes '?'. Neither
// reaches the log file or the terminal.
TEST_P(HostileReplies, NeverReachTheLogOrTheTerminal)
{
    const HostileCase& c = GetParam();
    FaultSmtpServer server(std::string(R"([{"fault":"reply","at":"mail","hex":")") + c.hex + "\"}]");
    MailHost host;
    host.UseServer(server.Port());
    const ProcessResult result = host.Run({"send", "--to", "receiver@example.test", "--subject", c.name,
                                           "--body", "x", "--wait", "5"},
                                          kRunLimit);
    ASSERT_FALSE(result.timedOut);
    const std::string log = host.Log();
    EXPECT_NE(log.find(c.logEntry), std::string::npos) << log;
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    for (const auto& [where, text] : {std::pair{"log", log}, std::pair{"stdout", result.out},
                                      std::pair{"stderr", result.err}}) {
        for (const char bad : {'\x1b', '\x07', '\xff', '\xfe', '\0'})
            EXPECT_EQ(text.find(bad), std::string::npos) << where << " holds byte " << int(bad) << ": " << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileReplies,
    testing::Values(
        // "550 5.1.0 can\xc3\xa9 \xff\xfe unknown\r\n": valid UTF-8 stays, the rest is '?'.
        HostileCase{"InvalidUtf8", "35353020352e312e302063616ec3a920fffe20756e6b6e6f776e0d0a",
                    "message refused permanently", "550 5.1.0 can"},
        // "550 \x1b]0;owned\x07 \x1b[2J\r\n": a terminal title and a clear screen.
        HostileCase{"TerminalEscapes", "353530201b5d303b6f776e656407201b5b324a0d0a", "message failed",
                    "malformed reply"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent::reliability
