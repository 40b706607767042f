// Send through TLS against aiosmtpd with a throw-away CA: STARTTLS with
// AUTH only after it (auth_require_tls), implicit TLS on the port that stands
// in for 465, and certificates that do not prove the server. A relay in
// front records the client's bytes as a capture would: no credential may
// show in them, in clear or in Base64.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "Base64.h"
#include "DataStream.h"
#include "MessageId.h"
#include "SmtpMailer.h"
#include "TlsSession.h"
#include "test_smtp_peers.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;

// Each test starts its own aiosmtpd peer with a certificate shared by the suite, sends one message
// through SmtpMailer, and compares the mailer's final response with what the peer recorded. Where
// the bytes on the wire matter, a RecordingRelay sits between the two and the mailer is given the
// relay's port. Trust and port overrides are scoped objects that must exist before Send and
// outlive it.
constexpr const char* kUser = "ann.tls";
constexpr const char* kPassword = "Tls-Pass-42";
// The cause of the failure follows this prefix; the case table matches the prefix alone, and the
// last test matches the whole line.
constexpr const char* kHandshakeFailure = "554 Transaction failed: TLS handshake error: ";

class TlsDeliveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = new test::ScratchDir;
        certificates_ = new test::TestCertificates(scratch_->Path());
        if (certificates_->Error().empty()) {
            certificates_->IssueServer("localhost", "DNS:localhost,IP:127.0.0.1");
            certificates_->IssueServer("elsewhere", "DNS:other.example");
        }
    }

    static void TearDownTestSuite()
    {
        delete certificates_;
        delete scratch_;
        certificates_ = nullptr;
        scratch_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(certificates_->Error().empty()) << certificates_->Error(); }

    // The server offers AUTH but does not demand it, which is why tests that set no user still
    // deliver. It refuses AUTH before TLS, so a mailer that logged in too early would fail here as
    // well as leak into the capture.
    static test::AiosmtpdOptions Options(const std::string& tls, const std::string& stem)
    {
        test::AiosmtpdOptions options;
        options.auth = std::string(kUser) + ":" + kPassword;
        options.tls = tls;
        options.certFile = certificates_->CertFile(stem);
        options.keyFile = certificates_->KeyFile(stem);
        options.authRequireTls = true;
        return options;
    }

    static void ExpectNoCredentialIn(const std::string& capture)
    {
        const std::string plain = std::string(kUser) + '\0' + kUser + '\0' + kPassword;
        for (const std::string& secret :
             {std::string(kUser), std::string(kPassword), Base64Encode(kUser, false),
              Base64Encode(kPassword, false), Base64Encode(plain, false)}) {
            EXPECT_EQ(capture.find(secret), std::string::npos) << secret;
        }
    }

    static inline test::ScratchDir* scratch_ = nullptr;
    static inline test::TestCertificates* certificates_ = nullptr;
};

// serverName is both the host the mailer connects to and the name the certificate must prove. The
// rows named Login pass authType 1, those named Plain pass 2.
struct TlsCase {
    const char* name;
    const char* tls;          // how the server speaks: starttls or implicit
    const char* certificate;  // whose certificate it shows
    const char* serverName;   // what the mailer is configured with
    std::int32_t authType;
    bool trustTestCa;
    const char* responseStart;
};

void PrintTo(const TlsCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsDeliveryCaseTest : public TlsDeliveryTest,
                            public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsDeliveryCaseTest, DeliversOnlyToAProvenServerAndNeverShowsTheCredentials)
{
    const TlsCase& c = GetParam();
    test::ScratchDir mail;
    test::AiosmtpdPeer peer(mail.Path(), Options(c.tls, c.certificate));
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    test::RecordingRelay relay(peer.Port());
    ASSERT_NE(relay.Port(), 0);
    std::unique_ptr<ScopedTlsTrustForTesting> trust;
    if (c.trustTestCa) {
        trust = std::make_unique<ScopedTlsTrustForTesting>(certificates_->CaFile());
    }
    ScopedImplicitTlsPortForTesting implicitPort(std::string(c.tls) == "implicit" ? relay.Port()
                                                                                : kImplicitTlsPort);

    SmtpMailer mailer("to@example.org", "from@example.org", "Over TLS", "Body\n", c.serverName,
                      relay.Port(), false);
    mailer.SetUserName(kUser);
    mailer.SetPassword(kPassword);
    mailer.SetAuthType(c.authType);
    // Fixed before Send, as at Spool: what goes out is known to the byte.
    mailer.SetFixedHeader(FixHeader(mailer.GetDraft(), ShapeOf(mailer.GetDraft()), std::time(nullptr),
                                    NewMessageId(mailer.GetSenderAddress(), std::time(nullptr))));
    const Bytes composed = DataStreamText(mailer.MessageText());
    mailer.Send();
    ASSERT_TRUE(relay.WaitForConnectionsEnded(1, 10s));

    const std::string& response = mailer.GetResponse();
    EXPECT_EQ(response.rfind(c.responseStart, 0), 0u) << response;
    EXPECT_FALSE(mailer.SentCredentialsInClear());
    const std::string capture = relay.FromClient();
    ExpectNoCredentialIn(capture);
    EXPECT_EQ(capture.find("auth "), std::string::npos);
    if (response.rfind("250", 0) == 0) {
        const std::string data = peer.Data();
        EXPECT_EQ(data, composed);
    } else {
        EXPECT_TRUE(peer.Envelope().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsDeliveryCaseTest,
    ::testing::Values(
        TlsCase{"StartTlsLogin", "starttls", "localhost", "localhost", 1, true, "250 "},
        TlsCase{"StartTlsPlain", "starttls", "localhost", "localhost", 2, true, "250 "},
        TlsCase{"StartTlsIpLiteral", "starttls", "localhost", "127.0.0.1", 1, true, "250 "},
        TlsCase{"ImplicitTlsLogin", "implicit", "localhost", "localhost", 1, true, "250 "},
        TlsCase{"ImplicitTlsPlain", "implicit", "localhost", "127.0.0.1", 2, true, "250 "},
        TlsCase{"CertificateForAnotherName", "starttls", "elsewhere", "localhost", 1, true,
                kHandshakeFailure},
        TlsCase{"CaNotTrusted", "starttls", "localhost", "localhost", 2, false, kHandshakeFailure},
        TlsCase{"ImplicitCertificateForAnotherName", "implicit", "elsewhere", "127.0.0.1", 1, true,
                kHandshakeFailure}),
    [](const auto& info) { return std::string(info.param.name); });

// Plaintext slipped in after the 220 to STARTTLS must not pass for the reply
// to the EHLO that follows the handshake (the STARTTLS injection attack).
TEST_F(TlsDeliveryTest, PlaintextInjectedBeforeTheHandshakeIsDropped)
{
    test::ScratchDir mail;
    test::AiosmtpdPeer peer(mail.Path(), Options("starttls", "localhost"));
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    // If these bytes stayed in the read buffer, they would answer the EHLO, and each later reply
    // would be read one command late. The final response would then not be the acceptance text
    // expected below.
    test::RecordingRelay relay(peer.Port(), "250 injected\r\n");
    ASSERT_NE(relay.Port(), 0);
    ScopedTlsTrustForTesting trust(certificates_->CaFile());
    SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", "localhost", relay.Port(),
                      false);
    mailer.SetUserName(kUser);
    mailer.SetPassword(kPassword);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), "250 2.0.0 Message accepted for delivery\r\n");
}

// Megabytes fill the socket's buffer many times over, so writes through TLS
// go out in parts and wait for the socket, as they do without it.
TEST_F(TlsDeliveryTest, ALargeMessageArrivesWhole)
{
    constexpr std::size_t kBodyBytes = 4 * 1024 * 1024;
    test::ScratchDir mail;
    test::AiosmtpdPeer peer(mail.Path(), Options("starttls", "localhost"));
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    ScopedTlsTrustForTesting trust(certificates_->CaFile());
    std::string body;
    body.reserve(kBodyBytes);
    while (body.size() < kBodyBytes) {
        body += "line " + std::to_string(body.size()) + " of a long body\n";
    }
    SmtpMailer mailer("to@example.org", "from@example.org", "Large", body, "localhost",
                      peer.Port(), false);
    // Fixed before Send, as at Spool: what goes out is known to the byte.
    mailer.SetFixedHeader(FixHeader(mailer.GetDraft(), ShapeOf(mailer.GetDraft()), std::time(nullptr),
                                    NewMessageId(mailer.GetSenderAddress(), std::time(nullptr))));
    const Bytes composed = DataStreamText(mailer.MessageText());
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), "250 2.0.0 Message accepted for delivery\r\n");
    const std::string data = peer.Data();
    EXPECT_EQ(data.size(), composed.size());
    EXPECT_TRUE(data == composed);
}

TEST_F(TlsDeliveryTest, HandshakeFailureNamesTheCertificateProblem)
{
    test::ScratchDir mail;
    test::AiosmtpdPeer peer(mail.Path(), Options("starttls", "elsewhere"));
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    ScopedTlsTrustForTesting trust(certificates_->CaFile());
    SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", "localhost", peer.Port(),
                      false);
    mailer.Send();
    // The CA is trusted here, so the name is the only thing wrong, and the response must say so
    // exactly. The match depends on the TLS library's own wording for both parts of the cause.
    EXPECT_EQ(mailer.GetResponse(),
              std::string(kHandshakeFailure) + "certificate verify failed (hostname mismatch)");
}

}  // namespace
}  // namespace mailagent
