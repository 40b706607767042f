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

class MxAgainstDnsmasq : public DnsmasqSuite {
protected:
    // Empty at the start of every test, since GoogleTest builds a new fixture object for each.
    std::vector<ServerEndpoint> endpoints_;
};

TEST_F(MxAgainstDnsmasq, SystemNameServerGivesExchangesLowestPreferenceFirst)
{
    // Shows that the resolver configuration was really replaced; without it the lookup below would
    // ask some other server.
    ASSERT_EQ(SystemNameServer(), kNameServer);
    EXPECT_TRUE(FindMailExchangers(SystemNameServer(), "mx.test", htons(kSmtpPort), endpoints_));
    EXPECT_EQ(Addresses(endpoints_), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

// The result and the addresses are separate expectations, because a lookup can succeed and still
// find no exchange.
struct DomainCase {
    const char* name;
    std::string nameServer;
    std::string domain;
    bool result;
    std::vector<std::string> addresses;
    // Lets GoogleTest print a case by its name and not as raw bytes.
    friend void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }
};

class MxAgainstDnsmasqDomains : public MxAgainstDnsmasq, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(MxAgainstDnsmasqDomains, Resolve)
{
    const DomainCase& c = GetParam();
    EXPECT_EQ(FindMailExchangers(c.nameServer, c.domain, htons(kSmtpPort), endpoints_), c.result);
    EXPECT_EQ(Addresses(endpoints_), c.addresses);
}

// A null MX succeeds with an empty list, while a missing domain fails. In the last case the name
// server's own name has no address, yet the answer comes from the system's server.
INSTANTIATE_TEST_SUITE_P(
    Zone, MxAgainstDnsmasqDomains,
    ::testing::Values(
        DomainCase{"FinalDot", kNameServer, "mx.test.", true, {"127.0.0.1", "127.0.0.2"}},
        DomainCase{"NameServerByName", "ns.mx.test", "mx.test", true, {"127.0.0.1", "127.0.0.2"}},
        DomainCase{"NoSuchDomain", kNameServer, "nope.mx.test", false, {}},
        DomainCase{"NoMxUsesTheDomainsOwnAddress", kNameServer, "plain.mx.test", true, {"127.0.0.3"}},
        DomainCase{"NoMxAndNoAddress", kNameServer, "textonly.mx.test", false, {}},
        DomainCase{"NullMxMeansNoMail", kNameServer, "null.mx.test", true, {}},
        DomainCase{"UnresolvableExchangeSkipped", kNameServer, "dangling.mx.test", true, {"127.0.0.2"}},
        DomainCase{"UnresolvableNameServerFallsBack", "missing.mx.test", "plain.mx.test", true, {"127.0.0.3"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent::mxtest
