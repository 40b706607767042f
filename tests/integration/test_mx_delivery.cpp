// Send by MX against dnsmasq in a private network (see test_mx_support.h):
// the exchanges found are tried lowest preference first, and a domain whose
// exchanges cannot be ascertained is reported before any connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MxLookup.h"
#include "NameServer.h"
#include "ScriptedSmtpServer.h"
#include "SmtpMailer.h"
#include "test_mx_support.h"

namespace mailagent::mxtest {
namespace {

constexpr const char* kNoMxText = "451 Requested action aborted: No MX records ascertained";

class MxDeliveryAgainstDnsmasq : public DnsmasqSuite {};

TEST_F(MxDeliveryAgainstDnsmasq, PreferredExchangeRefusesAndTheBackupReceivesTheMessage)
{
    // send.mx.test: refuse.mx.test (10) is 127.0.0.2, where nothing listens;
    // accept.mx.test (20) is 127.0.0.1, where the scripted server does.
    test::ScriptedSmtpServer server({test::AcceptingScript()});
    std::vector<ServerEndpoint> endpoints;
    ASSERT_TRUE(FindMailExchangers(SystemNameServer(), "send.mx.test", htons(server.Port()), endpoints));
    ASSERT_EQ(Addresses(endpoints, server.Port()), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));

    SmtpMailer mailer("rcpt@send.mx.test", "sender@example.org", "Via MX", "Hello by MX", SystemNameServer(),
                      server.Port(), true);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
    const std::string received = server.Received();
    EXPECT_NE(received.find("RCPT TO:<rcpt@send.mx.test>\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("Hello by MX"), std::string::npos) << received;
}

class MxDeliveryNotAscertained : public DnsmasqSuite, public ::testing::WithParamInterface<const char*> {};

TEST_P(MxDeliveryNotAscertained, ReportsNoMxRecords)
{
    test::ScriptedSmtpServer server({test::AcceptingScript()});
    SmtpMailer mailer(std::string("rcpt@") + GetParam(), "sender@example.org", "Via MX", "Hello", SystemNameServer(),
                      server.Port(), true);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), std::string(kNoMxText) + " (for " + GetParam() + ")");
    EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Domains, MxDeliveryNotAscertained,
                         ::testing::Values("nope.mx.test", "null.mx.test", "textonly.mx.test"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace mailagent::mxtest
