// IPv6 in a private network (see test_mx_support.h): dnsmasq serves AAAA
// records beside A records and answers over IPv6 too; lo carries ::1,
// fd00::25 and fd00::26. An IPv6-only exchanger and an IPv6-only relay take
// the message; a dual-stack exchanger whose IPv6 address never answers (a
// listener with a full backlog) gets it over IPv4 one attempt delay later;
// a password goes in the clear to ::1 only, not to fd00::25; an
// international domain is asked by its A-labels.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ConnectRace.h"
#include "DialogueTrace.h"
#include "MessageId.h"
#include "MxLookup.h"
#include "Resolver.h"
#include "ScriptedSmtpServer.h"
#include "SilentListener.h"
#include "SmtpMailer.h"
#include "test_mx_support.h"

namespace mailagent::mxtest {
namespace {

using namespace std::chrono_literals;
using test::ListenOn;
using test::ScriptedSmtpServer;

class Ipv6AgainstDnsmasq : public DnsmasqSuite {};

// Each endpoint as "address" (IPv6 in brackets), the port checked.
std::vector<std::string> Where(const std::vector<Endpoint>& endpoints, std::uint16_t port)
{
    std::vector<std::string> where;
    for (const Endpoint& endpoint : endpoints) {
        EXPECT_EQ(endpoint.Port(), port);
        where.push_back(endpoint.Family() == AF_INET6 ? "[" + endpoint.Address() + "]" : endpoint.Address());
    }
    return where;
}

std::string EhloFor(const std::string& localLiteral)
{
    return "EHLO " + (QualifiedHostName().empty() ? localLiteral : QualifiedHostName()) + "\r\n";
}

class Notes final : public DialogueTrace {
public:
    void Line(TraceLine kind, std::string_view text) override
    {
        if (kind == TraceLine::Note) {
            notes.emplace_back(text);
        }
    }
    std::vector<std::string> notes;
};

TEST_F(Ipv6AgainstDnsmasq, AaaaAndAOfAnExchangerIpv6First)
{
    const MailRoute route = LookUpMailRoute(kNameServer, "dual.mx.test", kSmtpPort);
    ASSERT_EQ(route.kind, MailRoute::Kind::kExchangers);
    EXPECT_EQ(Where(route.Endpoints(), kSmtpPort), (std::vector<std::string>{"[fd00::26]", "127.0.0.1"}));
}

// resolv.conf may name an IPv6 name server; the MX question goes over IPv6.
TEST_F(Ipv6AgainstDnsmasq, AnIpv6NameServerIsAsked)
{
    const MailRoute route = LookUpMailRoute(kIpv6NameServer, "v6.mx.test", kSmtpPort);
    ASSERT_EQ(route.kind, MailRoute::Kind::kExchangers);
    ASSERT_EQ(route.exchangers.size(), 1u);
    EXPECT_EQ(route.exchangers[0].name, "v6only.mx.test");
    EXPECT_EQ(Where(route.Endpoints(), kSmtpPort), (std::vector<std::string>{"[fd00::25]"}));
}

TEST_F(Ipv6AgainstDnsmasq, AnIpv6OnlyExchangerReceivesTheMessage)
{
    ScriptedSmtpServer server({test::AcceptingScript()}, {}, ListenOn{"fd00::25", 0});
    SmtpMailer mailer("rcpt@v6.mx.test", "sender@example.org", "Over IPv6", "Hello by AAAA", kNameServer,
                      server.Port(), true);
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    const std::string received = server.Received();
    EXPECT_EQ(received.rfind(EhloFor("[IPv6:fd00::25]") + "MAIL FROM:<sender@example.org>\r\n"
                                                          "RCPT TO:<rcpt@v6.mx.test>\r\nDATA\r\n",
                             0),
              0u)
        << received;
    EXPECT_NE(received.find("Hello by AAAA"), std::string::npos);
}

TEST_F(Ipv6AgainstDnsmasq, AnIpv6OnlyRelayByNameReceivesTheMessage)
{
    ScriptedSmtpServer server({test::AcceptingScript()}, {}, ListenOn{"fd00::25", 0});
    SmtpMailer mailer("rcpt@example.org", "sender@example.org", "Relay", "Hello relay", "v6relay.mx.test",
                      server.Port(), false);
    Notes trace;
    mailer.SetTrace(&trace);
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    ASSERT_FALSE(trace.notes.empty());
    EXPECT_EQ(trace.notes[0], "connected to fd00::25 port " + std::to_string(server.Port()));
}

// The race against the looked-up route: the IPv6 address is tried first and
// never answers; the IPv4 one starts one attempt delay later and wins.
TEST_F(Ipv6AgainstDnsmasq, ABlackholedIpv6AddressCostsOneAttemptDelay)
{
    ScriptedSmtpServer server({test::AcceptingScript()});
    const test::SilentListener blackhole("fd00::26", server.Port());
    const MailRoute route = LookUpMailRoute(kNameServer, "dual.mx.test", server.Port());
    const std::vector<Endpoint> endpoints = route.Endpoints();
    ASSERT_EQ(endpoints.size(), 2u);

    std::stop_source stop;
    const CancelSignal cancel(stop.get_token());
    TcpConnection connection(cancel);
    const RaceResult race = ConnectRace(connection, endpoints, DeadlineAfter(10s));
    ASSERT_EQ(race.winner, 1u);
    ASSERT_EQ(race.attempts.size(), 2u);
    EXPECT_EQ(endpoints[race.attempts[0].index].Address(), "fd00::26");
    EXPECT_EQ(race.attempts[0].end, ConnectAttempt::End::kAbandoned);
    EXPECT_EQ(endpoints[race.attempts[1].index].Address(), "127.0.0.1");
    EXPECT_GE(race.attempts[1].startedAfter, kConnectionAttemptDelay);
    EXPECT_LT(race.attempts[1].startedAfter, 2 * kConnectionAttemptDelay) << "a generous bound, not a speed figure";
}

// The same through the session: delivered over IPv4, the IPv6 attempt given
// up once the IPv4 one answered, and no refusal noted for it.
TEST_F(Ipv6AgainstDnsmasq, ADualStackExchangerWhoseIpv6NeverAnswersGetsTheMessageOverIpv4)
{
    ScriptedSmtpServer server({test::AcceptingScript()});
    const test::SilentListener blackhole("fd00::26", server.Port());
    SmtpMailer mailer("rcpt@dual.mx.test", "sender@example.org", "Dual", "Hello dual", kNameServer,
                      server.Port(), true);
    Notes trace;
    mailer.SetTrace(&trace);
    const auto began = std::chrono::steady_clock::now();
    mailer.Send();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    EXPECT_EQ(server.Received().rfind(EhloFor("[127.0.0.1]"), 0), 0u) << server.Received();
    const std::string port = std::to_string(server.Port());
    ASSERT_GE(trace.notes.size(), 2u);
    EXPECT_EQ(trace.notes[0], "gave up connecting to fd00::26 port " + port + ": another address answered first");
    EXPECT_EQ(trace.notes[1], "connected to 127.0.0.1 port " + port);
    EXPECT_GE(took, kConnectionAttemptDelay);
    EXPECT_LT(took, 10s) << "not the connect limit";
}

// A password without TLS goes to this machine alone: ::1 is, fd00::25 (an
// address of this network namespace, but one a wire could carry) is not.
TEST_F(Ipv6AgainstDnsmasq, APasswordGoesInTheClearToIpv6LoopbackAlone)
{
    for (const auto& [relay, listen, clear] : {std::tuple{"[::1]", "::1", true},
                                               std::tuple{"fd00::25", "fd00::25", false},
                                               std::tuple{"[IPv6:fd00::25]", "fd00::25", false}}) {
        ScriptedSmtpServer server({{test::Greet("220 ready\r\n"), test::OnLine("250-here\r\n250 AUTH PLAIN\r\n"),
                                    test::OnLine("235 2.7.0 ok\r\n"), test::OnLine("250 ok\r\n"),
                                    test::OnLine("250 ok\r\n"), test::OnLine("354 go\r\n"),
                                    test::OnData("250 queued\r\n"), test::OnLine("221 bye\r\n")}},
                                  {}, ListenOn{listen, 0});
        SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", relay, server.Port(), false);
        mailer.SetUserName("ann");
        mailer.SetPassword("pw-secret");
        mailer.SetAuthType(2);
        mailer.Send();
        ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s)) << relay;
        const std::string received = server.Received();
        EXPECT_EQ(received.find("auth PLAIN ") != std::string::npos, clear) << relay << ": " << received;
        EXPECT_EQ(mailer.GetOutcome().login == LoginNote::Withheld, !clear) << relay;
        if (!clear) {
            EXPECT_EQ(mailer.GetResponse(), std::string(kPasswordWithheldText)) << relay;
        }
    }
}

TEST_F(Ipv6AgainstDnsmasq, AnInternationalDomainIsAskedByItsALabels)
{
    const MailRoute route = LookUpMailRoute(kNameServer, "bücher.mx.test", kSmtpPort);
    ASSERT_EQ(route.kind, MailRoute::Kind::kExchangers);
    ASSERT_EQ(route.exchangers.size(), 1u);
    EXPECT_EQ(route.exchangers[0].name, "ex-one.mx.test");
    EXPECT_EQ(Where(route.Endpoints(), kSmtpPort), (std::vector<std::string>{"127.0.0.1"}));

    // No MX: the domain's own address, also looked up by its A-label.
    const MailRoute own = LookUpMailRoute(kNameServer, "例子.mx.test", kSmtpPort);
    ASSERT_EQ(own.kind, MailRoute::Kind::kExchangers);
    ASSERT_EQ(own.exchangers.size(), 1u);
    EXPECT_EQ(Where(own.Endpoints(), kSmtpPort), (std::vector<std::string>{"[fd00::25]"}));
    // A relay named in U-labels resolves the same way.
    EXPECT_EQ(Where(ResolveAddresses("例子.mx.test", kSmtpPort), kSmtpPort), (std::vector<std::string>{"[fd00::25]"}));
}

}  // namespace
}  // namespace mailagent::mxtest
