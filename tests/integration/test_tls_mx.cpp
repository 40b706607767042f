// Delivery by MX upgrades to TLS when the exchange offers it, without asking
// the certificate to prove a name (RFC 7435): MX hosts rarely carry one for
// theirs. dnsmasq in a private network names the exchanges (test_mx_support.h).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "NameServer.h"
#include "SmtpMailer.h"
#include "test_mx_support.h"
#include "test_smtp_peers.h"

namespace mailagent::mxtest {
namespace {

using namespace std::chrono_literals;

class TlsMxDelivery : public DnsmasqSuite {};

TEST_F(TlsMxDelivery, ExchangeWithAnUnprovenCertificateGetsTheMessageEncrypted)
{
    test::ScratchDir scratch;
    test::TestCertificates certificates(scratch.Path());
    ASSERT_TRUE(certificates.Error().empty()) << certificates.Error();
    ASSERT_TRUE(certificates.IssueServer("elsewhere", "DNS:other.example")) << certificates.Error();
    test::AiosmtpdOptions options;
    options.tls = "starttls";
    options.certFile = certificates.CertFile("elsewhere");
    options.keyFile = certificates.KeyFile("elsewhere");
    test::AiosmtpdPeer peer(scratch.Path() + "/mail", options);
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    test::RecordingRelay relay(peer.Port());
    ASSERT_NE(relay.Port(), 0);

    // send.mx.test: 127.0.0.2 (nothing listens) first, then 127.0.0.1.
    SmtpMailer mailer("rcpt@send.mx.test", "sender@example.org", "Via MX", "Secret body by MX",
                      SystemNameServer(), relay.Port(), true);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), "250 2.0.0 Message accepted for delivery\r\n");
    ASSERT_TRUE(relay.WaitForConnectionsEnded(1, 10s));
    const std::string capture = relay.FromClient();
    EXPECT_NE(capture.find("STARTTLS\r\n"), std::string::npos);
    EXPECT_EQ(capture.find("Secret body by MX"), std::string::npos);
    EXPECT_EQ(capture.find("MAIL FROM"), std::string::npos);
    EXPECT_NE(peer.Data().find("Secret body by MX"), std::string::npos);
}

}  // namespace
}  // namespace mailagent::mxtest
