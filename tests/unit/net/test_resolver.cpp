// The resolver: literals as they are, names through the system's resolver,
// every address once and in order, and a reason for each failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Resolver.h"

namespace mailagent {
namespace {

TEST(Resolver, TakesAnEnabledLiteralAsItIsAtThePort)
{
    // A marker value: success must leave the reason alone, so a caller cannot take a changed text
    // for a sign of failure.
    std::string reason = "untouched";
    const std::vector<Endpoint> found = ResolveAddresses("192.0.2.9", 2525, &reason);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ToString(), "192.0.2.9:2525");
    EXPECT_EQ(reason, "untouched");
}

TEST(Resolver, GivesEveryAddressOfANameOnceAtThePort)
{
    // /etc/hosts names localhost.
    const std::vector<Endpoint> found = ResolveAddresses("localhost", 587);
    // Without this the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(found.empty());
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The resolver may return one family or both, so the test asks for an enabled family
        // rather than a fixed one.
        EXPECT_TRUE(IsEnabledFamily(found[i].Family())) << found[i].ToString();
        EXPECT_EQ(found[i].Port(), 587);
        EXPECT_TRUE(found[i].IsLoopback()) << found[i].ToString();
        // Compares each entry with those before it, which covers each pair once. The ports are all
        // equal, so two equal entries are the same address listed twice.
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(found[i], found[j]) << "listed twice: " << found[i].ToString();
        }
    }
}

// A host that must give no addresses, with the exact reason expected for it.
struct FailureCase {
    const char* name;
    std::string host;
    std::string reason;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Instantiated twice in this suite of tests, with the prefixes Hosts and Brackets, which keep the
// test names apart.
class ResolverFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ResolverFails, WithNothingAndAReason)
{
    std::string reason;
    EXPECT_TRUE(ResolveAddresses(GetParam().host, 25, &reason).empty());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason, GetParam().reason);
    // The reason is an optional argument: a failure must not write through the missing pointer,
    // and the result must be the same.
    EXPECT_TRUE(ResolveAddresses(GetParam().host, 25).empty()) << "without a place for the reason";
}

// The length 20 covers the whole literal: 9 bytes of "localhost", the NUL and 10 bytes of
// ".evil.test". Read only up to the NUL it would resolve as localhost.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ResolverFails,
    ::testing::Values(FailureCase{"Empty", "", "no name"},
                      // Cut at the NUL it would be another name.
                      FailureCase{"Nul", std::string("localhost\0.evil.test", 20), "a NUL byte in the name"}),
    [](const auto& info) { return std::string(info.param.name); });

// The unnamed namespace keeps this apart from a struct of the same name with other fields in the
// endpoint tests, which may be linked into the same program.
struct LiteralCase {
    const char* name;
    std::string host;
    std::string endpoint;
};

void PrintTo(const LiteralCase& c, std::ostream* out) { *out << c.name; }

class ResolverLiteral : public ::testing::TestWithParam<LiteralCase> {};

// A relay's "Server Name" may be an address, bare or as an address literal.
TEST_P(ResolverLiteral, IsTakenAsItIs)
{
    const std::vector<Endpoint> found = ResolveAddresses(GetParam().host, 25);
    // One result and no more: an address is not looked up, so nothing can be added to it.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ToString(), GetParam().endpoint);
}

// Brackets and the IPv6 tag are removed before the address is read. ToString then adds brackets of
// its own around IPv6 to set off the port, so the first two cases end alike, and IPv4 loses its
// brackets.
INSTANTIATE_TEST_SUITE_P(
    Literals, ResolverLiteral,
    ::testing::Values(LiteralCase{"Ipv6Bare", "::1", "[::1]:25"},
                      LiteralCase{"Ipv6InBrackets", "[::1]", "[::1]:25"},
                      LiteralCase{"Ipv6Tagged", "[IPv6:2001:db8::25]", "[2001:db8::25]:25"},
                      LiteralCase{"Ipv4InBrackets", "[192.0.2.1]", "192.0.2.1:25"}),
    [](const auto& info) { return std::string(info.param.name); });

// Brackets promise an address, so [localhost] fails instead of being looked up as a name. The IPv6
// tag must be followed by an IPv6 address, which refuses both a lone tag and a tagged IPv4
// address. The last case has no brackets: it is a name with a byte that is not UTF-8, refused
// before any lookup.
INSTANTIATE_TEST_SUITE_P(
    Brackets, ResolverFails,
    ::testing::Values(FailureCase{"NameInBrackets", "[localhost]", "brackets around no address literal"},
                      FailureCase{"EmptyBrackets", "[]", "brackets around no address literal"},
                      FailureCase{"TagAlone", "[IPv6:]", "brackets around no address literal"},
                      FailureCase{"Ipv4Tagged", "[IPv6:192.0.2.1]", "brackets around no address literal"},
                      FailureCase{"NoInternationalName", "b\xff" "cher.example", "a name IDNA2008 does not allow"}),
    [](const auto& info) { return std::string(info.param.name); });

// Other tests here depend on both families: a disabled one would drop its addresses from the
// results.
TEST(Resolver, BothFamiliesAreEnabled)
{
    EXPECT_TRUE(IsEnabledFamily(AF_INET));
    EXPECT_TRUE(IsEnabledFamily(AF_INET6));
    EXPECT_FALSE(IsEnabledFamily(AF_UNIX));
    EXPECT_FALSE(IsEnabledFamily(AF_UNSPEC));
}

// The addresses in the order the resolver got them, and in the order they are to be connected to.
struct OrderCase {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> tried;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class ResolverOrder : public ::testing::TestWithParam<OrderCase> {};

std::vector<Endpoint> Literals(const std::vector<std::string>& addresses)
{
    std::vector<Endpoint> endpoints;
    for (const std::string& address : addresses) {
        // Dereferenced without a check, so the tables below may hold numeric addresses and nothing
        // else; a name would give an empty optional here.
        endpoints.push_back(*Endpoint::FromLiteral(address, 25));
    }
    return endpoints;
}

// RFC 8305 4: IPv6 first, then the families take turns, each in its own order.
TEST_P(ResolverOrder, InterleavesTheFamiliesIpv6First)
{
    EXPECT_EQ(InterleaveFamilies(Literals(GetParam().given)), Literals(GetParam().tried));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ResolverOrder,
    ::testing::Values(
        OrderCase{"Empty", {}, {}},
        OrderCase{"Ipv4Only", {"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
        OrderCase{"Ipv6Only", {"2001:db8::2", "2001:db8::1"}, {"2001:db8::2", "2001:db8::1"}},
        OrderCase{"Ipv4FirstGoesSecond", {"192.0.2.1", "2001:db8::1"}, {"2001:db8::1", "192.0.2.1"}},
        OrderCase{"BlocksTakeTurns",
                  {"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
                  {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
        OrderCase{"LongerFamilyEndsTheList",
                  {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"},
                  {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// /etc/hosts gives "localhost" as 127.0.0.1 here and often as ::1 too; when
// both come back, the IPv6 one is tried first.
TEST(Resolver, ANameOfBothFamiliesGivesIpv6First)
{
    const std::vector<Endpoint> found = ResolveAddresses("localhost", 25);
    ASSERT_FALSE(found.empty());
    // Interleaving a list that is already interleaved changes nothing, so equality shows that the
    // resolver had done it. This holds with one family as well, so the test does not depend on
    // what the hosts file lists.
    EXPECT_EQ(found, InterleaveFamilies(found));
}

}  // namespace
}  // namespace mailagent
