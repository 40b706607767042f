// The MX lookup against dnsmasq in a private network (see test_mx_support.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "MxLookup.h"
#include "NameServer.h"
#include "Resolver.h"
#include "test_mx_support.h"

namespace mailagent::mxtest {
namespace {

using Kind = MailRoute::Kind;

class MxAgainstDnsmasq : public DnsmasqSuite {};

TEST_F(MxAgainstDnsmasq, SystemNameServerGivesExchangesLowestPreferenceFirst)
{
    ASSERT_EQ(SystemNameServer(), kNameServer);
    const MailRoute route = LookUpMailRoute(SystemNameServer(), "mx.test", kSmtpPort);
    EXPECT_EQ(route.kind, Kind::kExchangers);
    EXPECT_EQ(Addresses(route.Endpoints()), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

// Every address of each exchanger, in the resolver's order, before the next
// exchanger's.
TEST_F(MxAgainstDnsmasq, EveryAddressOfEveryExchangerInOrder)
{
    std::vector<Endpoint> expected = ResolveAddresses("three.mx.test", kSmtpPort);
    std::vector<std::string> three = Addresses(expected);
    std::sort(three.begin(), three.end());
    ASSERT_EQ(three, (std::vector<std::string>{"127.0.0.4", "127.0.0.5", "127.0.0.6"}));
    expected.push_back(*Endpoint::FromLiteral("127.0.0.3", kSmtpPort));

    const MailRoute route = LookUpMailRoute(kNameServer, "many.mx.test", kSmtpPort);
    ASSERT_EQ(route.kind, Kind::kExchangers);
    ASSERT_EQ(route.exchangers.size(), 2u);
    EXPECT_EQ(route.exchangers[0].name, "three.mx.test");
    EXPECT_EQ(route.exchangers[1].name, "plain.mx.test");
    EXPECT_EQ(route.Endpoints(), expected);
}

struct DomainCase {
    const char* name;
    std::string nameServer;
    std::string domain;
    Kind kind;
    std::vector<std::string> addresses;
    // Lets GoogleTest print a case by its name and not as raw bytes.
    friend void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }
};

class MxAgainstDnsmasqDomains : public MxAgainstDnsmasq, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(MxAgainstDnsmasqDomains, Resolve)
{
    const DomainCase& c = GetParam();
    const MailRoute route = LookUpMailRoute(c.nameServer, c.domain, kSmtpPort);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(Addresses(route.Endpoints()), c.addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Zone, MxAgainstDnsmasqDomains,
    ::testing::Values(
        DomainCase{"FinalDot", kNameServer, "mx.test.", Kind::kExchangers, {"127.0.0.1", "127.0.0.2"}},
        DomainCase{"NameServerByName", "ns.mx.test", "mx.test", Kind::kExchangers, {"127.0.0.1", "127.0.0.2"}},
        DomainCase{"NoSuchDomain", kNameServer, "nope.mx.test", Kind::kFailed, {}},
        DomainCase{"NoMxUsesTheDomainsOwnAddress", kNameServer, "plain.mx.test", Kind::kExchangers, {"127.0.0.3"}},
        DomainCase{"NoMxAndNoAddress", kNameServer, "textonly.mx.test", Kind::kFailed, {}},
        DomainCase{"NullMxMeansNoMail", kNameServer, "null.mx.test", Kind::kNullMx, {}},
        DomainCase{"UnresolvableExchangeHasNoAddress", kNameServer, "dangling.mx.test", Kind::kExchangers, {"127.0.0.2"}},
        DomainCase{"UnresolvableNameServerFallsBack", "missing.mx.test", "plain.mx.test", Kind::kExchangers, {"127.0.0.3"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent::mxtest
