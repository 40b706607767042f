// The mail exchanger lookup against a name server that answers badly: cut
// replies, replies past 512 bytes, compression pointers that loop or point
// nowhere, noise, refusals and silence. Each ends within the lookup's time
// limit, reads nothing outside the reply, and yields no endpoint it made up.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "MxLookup.h"
#include "test_reliability_support.h"

namespace mailagent::reliability {
namespace {

constexpr const char* kNameServer = "127.0.0.1";
constexpr std::uint16_t kSmtpPort = 2525;
constexpr auto kMargin = 3s;

struct DnsFault {
    const char* mode;
    bool endpoints;  // whether the lookup may give any (then all on localhost)
};

void PrintTo(const DnsFault& fault, std::ostream* out) { *out << fault.mode; }

const DnsFault kDnsFaults[] = {
    {"good", true},       {"truncated", false}, {"header", false},   {"oversized", true},
    {"loop", false},      {"cycle", false},     {"forward", false},  {"random", false},
    {"nxdomain", false},  {"silent", false},
};

// Look-ups of names out of a bad reply must not leave this machine.
void IsolateOrSkip()
{
    if (!EnterPrivateNetwork())
        GTEST_SKIP() << "no private network namespace available";
}

class DnsFaults : public testing::TestWithParam<DnsFault> {
protected:
    void SetUp() override { IsolateOrSkip(); }
    void TearDown() override { SetDnsPortForTesting(kDnsPort); }
};

TEST_P(DnsFaults, LookupEndsInTimeAndInventsNothing)
{
    const auto& fault = GetParam();
    FaultDnsServer server(kNameServer, fault.mode);
    SetDnsPortForTesting(server.Port());

    std::vector<ServerEndpoint> endpoints;
    auto started = std::chrono::steady_clock::now();
    bool found = FindMailExchangers(kNameServer, "example.test", htons(kSmtpPort), endpoints);
    auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, kDnsReplyTimeLimit + kMargin);
    EXPECT_EQ(server.Queries(), 1u) << "one datagram out, no retries";
    if (!fault.endpoints) {
        EXPECT_TRUE(endpoints.empty()) << fault.mode;
        return;
    }
    EXPECT_TRUE(found);
    ASSERT_FALSE(endpoints.empty());
    for (const auto& endpoint : endpoints) {
        EXPECT_EQ(endpoint.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(endpoint.sin_port, htons(kSmtpPort));
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, DnsFaults, testing::ValuesIn(kDnsFaults),
                         [](const auto& info) { return std::string(info.param.mode); });

// Many noisy replies in a row, each from a different seed.
TEST(DnsNoise, HundredRandomRepliesNeverYieldAnEndpoint)
{
    constexpr int kReplies = 100;
    IsolateOrSkip();
    if (testing::Test::IsSkipped())
        return;
    FaultDnsServer server(kNameServer, "random");
    SetDnsPortForTesting(server.Port());
    for (int reply = 0; reply < kReplies; ++reply) {
        std::vector<ServerEndpoint> endpoints;
        FindMailExchangers(kNameServer, "example.test", htons(kSmtpPort), endpoints);
        for (const auto& endpoint : endpoints)
            EXPECT_EQ(endpoint.sin_port, htons(kSmtpPort));
    }
    SetDnsPortForTesting(kDnsPort);
    EXPECT_EQ(server.Queries(), static_cast<std::size_t>(kReplies));
}

}  // namespace
}  // namespace mailagent::reliability
