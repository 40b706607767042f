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
    std::string reason = "untouched";
    const std::vector<Endpoint> found = ResolveAddresses("192.0.2.9", 2525, &reason);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ToString(), "192.0.2.9:2525");
    EXPECT_EQ(reason, "untouched");
}

TEST(Resolver, GivesEveryAddressOfANameOnceAtThePort)
{
    // /etc/hosts names localhost; with IPv4 alone it is 127.0.0.1.
    const std::vector<Endpoint> found = ResolveAddresses("localhost", 587);
    ASSERT_FALSE(found.empty());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_TRUE(IsEnabledFamily(found[i].Family())) << found[i].ToString();
        EXPECT_EQ(found[i].Port(), 587);
        EXPECT_TRUE(found[i].IsLoopback()) << found[i].ToString();
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(found[i], found[j]) << "listed twice: " << found[i].ToString();
        }
    }
}

struct FailureCase {
    const char* name;
    std::string host;
    std::string reason;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ResolverFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ResolverFails, WithNothingAndAReason)
{
    std::string reason;
    EXPECT_TRUE(ResolveAddresses(GetParam().host, 25, &reason).empty());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason, GetParam().reason);
    EXPECT_TRUE(ResolveAddresses(GetParam().host, 25).empty()) << "without a place for the reason";
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ResolverFails,
    ::testing::Values(FailureCase{"Empty", "", "no name"},
                      // Cut at the NUL it would be another name.
                      FailureCase{"Nul", std::string("localhost\0.evil.test", 20), "a NUL byte in the name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resolver, AnIpv6LiteralWaitsUntilIpv6IsEnabled)
{
    std::string reason;
    const std::vector<Endpoint> found = ResolveAddresses("::1", 25, &reason);
    if (IsEnabledFamily(AF_INET6)) {
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].ToString(), "[::1]:25");
    } else {
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(reason, "an address of a family not enabled");
    }
}

TEST(Resolver, TheEnabledFamiliesAreIpv4AndWhatTheSwitchAdds)
{
    EXPECT_TRUE(IsEnabledFamily(AF_INET));
    EXPECT_EQ(IsEnabledFamily(AF_INET6), kResolvedFamily == AF_UNSPEC);
    EXPECT_FALSE(IsEnabledFamily(AF_UNIX));
    EXPECT_FALSE(IsEnabledFamily(AF_UNSPEC));
}

}  // namespace
}  // namespace mailagent
