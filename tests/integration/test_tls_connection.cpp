// The TLS layer under the SMTP connection: certificate checks against a
// throw-away CA, opportunistic encryption, and a handshake that can neither
// hang nor outlast a cancellation.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "TcpConnection.h"
#include "SmtpReply.h"
#include "TlsSession.h"
#include "test_smtp_peers.h"
#include "LoopbackEndpoint.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using test::AiosmtpdPeer;
using test::ScriptedSmtpServer;

// Bounds steps that should succeed, so only a stuck test reaches it. Each call passes a new
// DeadlineAfter(kGenerousLimit), so connect, handshake and every reply get their own 10 seconds
// instead of sharing one budget.
constexpr auto kGenerousLimit = 10s;

using test::LoopbackEndpoint;

// Two aiosmtpd peers speaking TLS from the first byte: one whose certificate
// names localhost and 127.0.0.1, one whose certificate names another host.
class TlsConnectionTest : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, not per test, so the CA and both peers are built once
    // and shared. TlsPeerCheckTest is a suite of its own and gets its own set through the same
    // pointers.
    static void SetUpTestSuite()
    {
        scratch_ = new test::ScratchDir;
        certificates_ = new test::TestCertificates(scratch_->Path());
        // The order matters: a server certificate can be signed only once the CA exists. On
        // failure both peer pointers stay null.
        if (!certificates_->Error().empty() ||
            !certificates_->IssueServer("localhost", "DNS:localhost,IP:127.0.0.1") ||
            !certificates_->IssueServer("elsewhere", "DNS:other.example")) {
            return;
        }
        local_ = StartPeer("localhost");
        elsewhere_ = StartPeer("elsewhere");
    }

    // Peers go first, because their certificate files and mail directories lie under scratch_,
    // which removes everything in it. Deleting a null peer after a failed set-up does nothing.
    static void TearDownTestSuite()
    {
        delete local_;
        delete elsewhere_;
        delete certificates_;
        delete scratch_;
        local_ = elsewhere_ = nullptr;
        certificates_ = nullptr;
        scratch_ = nullptr;
    }

    void SetUp() override
    {
        // Must come before the peer checks: after a CA error local_ and elsewhere_ are null, and
        // this fatal assertion returns before they are dereferenced. A fatal failure here also
        // skips the test body.
        ASSERT_TRUE(certificates_->Error().empty()) << certificates_->Error();
        ASSERT_TRUE(local_->Error().empty()) << local_->Error();
        ASSERT_TRUE(elsewhere_->Error().empty()) << elsewhere_->Error();
    }

    // The stem selects the certificate and key made by IssueServer and names the mail directory,
    // e.g. "localhost-mail". The port option stays 0, so both peers can run side by side. The
    // caller owns the result.
    static AiosmtpdPeer* StartPeer(const std::string& stem)
    {
        const std::string out = scratch_->Path() + "/" + stem + "-mail";
        test::AiosmtpdOptions options;
        options.tls = "implicit";
        options.certFile = certificates_->CertFile(stem);
        options.keyFile = certificates_->KeyFile(stem);
        return new AiosmtpdPeer(out, options);
    }

    static inline test::ScratchDir* scratch_ = nullptr;
    static inline test::TestCertificates* certificates_ = nullptr;
    static inline AiosmtpdPeer* local_ = nullptr;
    static inline AiosmtpdPeer* elsewhere_ = nullptr;
};

struct CheckCase {
    const char* name;
    bool elsewhere;        // the peer with the other host's certificate
    bool trustTestCa;
    TlsPeerCheck check;
    bool accepted;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in place of
// the struct's raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsPeerCheckTest : public TlsConnectionTest,
                         public ::testing::WithParamInterface<CheckCase> {};

TEST_P(TlsPeerCheckTest, AcceptsOnlyAProvenPeer)
{
    const CheckCase& c = GetParam();
    // A pointer because the override exists only in some cases, while its scope must span the
    // whole test, handshake included.
    std::unique_ptr<ScopedTlsTrustForTesting> trust;
    if (c.trustTestCa) {
        trust = std::make_unique<ScopedTlsTrustForTesting>(certificates_->CaFile());
    }
    const CancelSignal cancel{std::stop_token{}};
    TcpConnection connection(cancel);
    ASSERT_TRUE(connection.Open(AF_INET));
    const AiosmtpdPeer& peer = c.elsewhere ? *elsewhere_ : *local_;
    ASSERT_TRUE(connection.Connect(LoopbackEndpoint(peer.Port()), DeadlineAfter(kGenerousLimit)));

    std::string reason;
    const bool started = connection.StartTls(c.check, DeadlineAfter(kGenerousLimit), reason);

    ASSERT_EQ(started, c.accepted) << reason;
    if (!c.accepted) {
        // Pins the cause, so that a timeout or a dropped connection cannot pass for a rejected
        // certificate.
        EXPECT_NE(reason.find("certificate verify failed"), std::string::npos) << reason;
        return;
    }
    EXPECT_TRUE(connection.IsEncrypted());
    // The peer speaks TLS from the first byte, so its 220 arrives only through the encrypted
    // channel. The QUIT and its 221 then show that traffic flows both ways after the handshake.
    Reply greeting;
    std::string cause;
    ASSERT_TRUE(ReadReply(connection, DeadlineAfter(kGenerousLimit), greeting, cause)) << cause;
    EXPECT_EQ(greeting.code, 220) << greeting.text;
    ASSERT_TRUE(connection.SendAll("QUIT\r\n", DeadlineAfter(kGenerousLimit)));
    Reply bye;
    ASSERT_TRUE(ReadReply(connection, DeadlineAfter(kGenerousLimit), bye, cause)) << cause;
    EXPECT_EQ(bye.code, 221) << bye.text;
}

// Each refusal differs from an accepted case in one respect: the address asked for, the
// certificate shown or the trusted CA. The last case combines a foreign certificate with an
// untrusted CA and still connects, since its check asks for no proof.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsPeerCheckTest,
    ::testing::Values(
        CheckCase{"NameMatches", false, true, {true, "localhost"}, true},
        CheckCase{"IpLiteralMatchesAsIp", false, true, {true, "127.0.0.1"}, true},
        CheckCase{"OtherIpLiteral", false, true, {true, "127.0.0.2"}, false},
        CheckCase{"NameOnlyInAnotherCertificate", true, true, {true, "localhost"}, false},
        CheckCase{"CaNotTrusted", false, false, {true, "localhost"}, false},
        CheckCase{"UnverifiedTakesAnyCertificate", true, false, {false, ""}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The trust store is loaded once and shared; handshakes on several threads
// at once must each still prove the peer.
TEST_F(TlsConnectionTest, HandshakesOnSeveralThreadsShareTheTrustStore)
{
    ScopedTlsTrustForTesting trust(certificates_->CaFile());
    constexpr int kThreads = 4;
    // Sized up front and never resized, so each thread can write its own element without a lock.
    // Failures are collected here and judged on the main thread.
    std::vector<std::string> outcomes(kThreads);
    {
        // The jthreads join when this block closes, so the outcomes are complete before they are
        // read and the trust override outlives every handshake.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&outcomes, i] {
                const CancelSignal cancel{std::stop_token{}};
                TcpConnection connection(cancel);
                std::string& outcome = outcomes[static_cast<std::size_t>(i)];
                Reply greeting;
                if (!connection.Open(AF_INET) ||
                    !connection.Connect(LoopbackEndpoint(local_->Port()), DeadlineAfter(kGenerousLimit)) ||
                    !connection.StartTls({true, "localhost"}, DeadlineAfter(kGenerousLimit), outcome) ||
                    !ReadReply(connection, DeadlineAfter(kGenerousLimit), greeting, outcome)) {
                    outcome = "failed: " + outcome;
                } else {
                    outcome = greeting.text;
                }
            });
        }
    }
    for (const std::string& outcome : outcomes) {
        EXPECT_TRUE(HasCode(outcome, "220")) << outcome;
    }
}

// A short handshake limit for the peers that never finish one.
constexpr auto kShortLimit = 300ms;

TEST(TlsHandshakeLimits, ServerThatNeverAnswersTimesOut)
{
    ScriptedSmtpServer server({{test::StallAt()}});
    const CancelSignal cancel{std::stop_token{}};
    TcpConnection connection(cancel);
    ASSERT_TRUE(connection.Open(AF_INET));
    ASSERT_TRUE(connection.Connect(LoopbackEndpoint(server.Port()), DeadlineAfter(kGenerousLimit)));

    std::string reason;
    // Only the handshake gets the short limit; the connect before it had the generous one, so the
    // timeout can come from nowhere else.
    EXPECT_FALSE(connection.StartTls({false, ""}, DeadlineAfter(kShortLimit), reason));
    EXPECT_EQ(reason, "timed out");
    EXPECT_FALSE(connection.IsEncrypted());
}

TEST(TlsHandshakeLimits, CancellationEndsTheHandshake)
{
    ScriptedSmtpServer server({{test::StallAt()}});
    std::stop_source stop;
    const CancelSignal cancel{stop.get_token()};
    TcpConnection connection(cancel);
    ASSERT_TRUE(connection.Open(AF_INET));
    ASSERT_TRUE(connection.Connect(LoopbackEndpoint(server.Port()), DeadlineAfter(kGenerousLimit)));

    // The stop comes after 300 ms while the handshake may take 10 s, so "cancelled" can only stem
    // from the token. stop is declared earlier and thus outlives this thread, which joins at the
    // end of the test.
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(kShortLimit);
        stop.request_stop();
    });
    std::string reason;
    EXPECT_FALSE(connection.StartTls({false, ""}, DeadlineAfter(kGenerousLimit), reason));
    EXPECT_EQ(reason, "cancelled");
}

TEST(TlsSetUp, AnUnreadableTrustFileFailsBeforeAnyHandshake)
{
    ScriptedSmtpServer server({{test::StallAt()}});
    ScopedTlsTrustForTesting trust("/nonexistent/mailagent-ca.pem");
    const CancelSignal cancel{std::stop_token{}};
    TcpConnection connection(cancel);
    ASSERT_TRUE(connection.Open(AF_INET));
    ASSERT_TRUE(connection.Connect(LoopbackEndpoint(server.Port()), DeadlineAfter(kGenerousLimit)));

    std::string reason;
    // The server never answers, so a handshake that had begun would run into its deadline; a
    // reason other than "timed out" shows that it failed earlier.
    EXPECT_FALSE(connection.StartTls({true, "localhost"}, DeadlineAfter(kGenerousLimit), reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason, "timed out");
    // Closing lets the server see the connection end. Only after that wait is the empty record
    // conclusive: no byte of a handshake was sent.
    connection.Close();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, kGenerousLimit));
    EXPECT_EQ(server.Received(0), "");
}

TEST(TlsHandshakeLimits, PlaintextServerFailsWithTheLibrarysReason)
{
    ScriptedSmtpServer server({{test::Greet("220 plain ESMTP\r\n"), test::CloseAt(test::ServerStep::Wait::Lines)}});
    const CancelSignal cancel{std::stop_token{}};
    TcpConnection connection(cancel);
    ASSERT_TRUE(connection.Open(AF_INET));
    ASSERT_TRUE(connection.Connect(LoopbackEndpoint(server.Port()), DeadlineAfter(kGenerousLimit)));

    std::string reason;
    // The plaintext greeting arrives where a TLS record is expected, so the handshake fails at
    // once instead of waiting. The wording is the library's, hence the checks only for some reason
    // that is not a timeout.
    EXPECT_FALSE(connection.StartTls({false, ""}, DeadlineAfter(kGenerousLimit), reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason, "timed out");
}

}  // namespace
}  // namespace mailagent
