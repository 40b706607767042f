// The MX lookup against dnsmasq in a private network (see test_mx_support.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "MxLookup.h"
#include "NameServer.h"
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

struct DomainCase {
    const char* name;
    std::string nameServer;
    std::string domain;
    Kind kind;
    std::vector<std::string> addresses;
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
