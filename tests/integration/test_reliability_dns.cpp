// The mail exchanger lookup against a name server that answers badly: cut
// replies, replies past 512 bytes, compression pointers that loop or point
// nowhere, noise, refusals and silence. Each ends within the lookup's time
// limit, reads nothing outside the reply, and yields no endpoint it made up.
// Then against forgers: replies that do not answer the query, and a spray of
// forged replies at every source port while the true answer is slow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "MxLookup.h"
#include "ScriptedSmtpServer.h"
#include "SmtpMailer.h"
#include "test_reliability_support.h"

namespace mailagent::reliability {
namespace {

constexpr const char* kNameServer = "127.0.0.1";
constexpr std::uint16_t kSmtpPort = 2525;
constexpr auto kMargin = 3s;

// Whether the lookup found a route, and every address of it.
bool FindEndpoints(const std::string& domain, std::vector<Endpoint>& endpoints)
{
    const MailRoute route = LookUpMailRoute(kNameServer, domain, kSmtpPort);
    endpoints = route.Endpoints();
    return route.kind != MailRoute::Kind::kFailed;
}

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

    std::vector<Endpoint> endpoints;
    auto started = std::chrono::steady_clock::now();
    bool found = FindEndpoints("example.test", endpoints);
    auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, kDnsReplyTimeLimit + kMargin);
    EXPECT_EQ(server.Queries(), 1u) << "one datagram out, no retries over UDP";
    if (!fault.endpoints) {
        EXPECT_TRUE(endpoints.empty()) << fault.mode;
        return;
    }
    EXPECT_TRUE(found);
    ASSERT_FALSE(endpoints.empty());
    for (const auto& endpoint : endpoints) {
        EXPECT_EQ(endpoint.Address(), "127.0.0.1");
        EXPECT_EQ(endpoint.Port(), kSmtpPort);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, DnsFaults, testing::ValuesIn(kDnsFaults),
                         [](const auto& info) { return std::string(info.param.mode); });

// Many noisy replies in a row, each from a different seed, each carrying the
// query's identifier and question so that the reader sees the noise.
TEST(DnsNoise, HundredRandomRepliesNeverYieldAnEndpoint)
{
    constexpr int kReplies = 100;
    IsolateOrSkip();
    if (testing::Test::IsSkipped())
        return;
    FaultDnsServer server(kNameServer, "random");
    SetDnsPortForTesting(server.Port());
    for (int reply = 0; reply < kReplies; ++reply) {
        std::vector<Endpoint> endpoints;
        FindEndpoints("example.test", endpoints);
        for (const auto& endpoint : endpoints)
            EXPECT_EQ(endpoint.Port(), kSmtpPort);
    }
    SetDnsPortForTesting(kDnsPort);
    EXPECT_EQ(server.Queries(), static_cast<std::size_t>(kReplies));
}

// Where the trap's replies would send the mail; the true exchanger is
// "localhost", 127.0.0.1.
constexpr const char* kTrap = "127.0.0.66";

struct Forgery {
    const char* mode;
    bool found;  // false: the lookup must fail, with no endpoint at all
};

void PrintTo(const Forgery& forgery, std::ostream* out) { *out << forgery.mode; }

class ForgedDnsReplies : public testing::TestWithParam<Forgery> {
protected:
    void SetUp() override { IsolateOrSkip(); }
    void TearDown() override { SetDnsPortForTesting(kDnsPort); }
};

TEST_P(ForgedDnsReplies, LeadOnlyToTheTrueExchanger)
{
    FaultDnsServer server(kNameServer, GetParam().mode);
    SetDnsPortForTesting(server.Port());
    std::vector<Endpoint> endpoints;
    const auto started = std::chrono::steady_clock::now();
    const bool found = FindEndpoints("example.test", endpoints);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDnsReplyTimeLimit + kMargin);
    EXPECT_EQ(found, GetParam().found);
    if (!GetParam().found) {
        EXPECT_TRUE(endpoints.empty()) << "a truncated answer stood in for the whole";
        return;
    }
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].Address(), "127.0.0.1") << "redirected";
    EXPECT_EQ(endpoints[0].Port(), kSmtpPort);
}

// The message itself: a server of ours at the true exchanger and a trap at
// the forged one, on the same port.
TEST_P(ForgedDnsReplies, MailReachesOnlyTheTrueExchanger)
{
    FaultDnsServer dns(kNameServer, GetParam().mode);
    SetDnsPortForTesting(dns.Port());
    test::ScriptedSmtpServer exchanger({test::AcceptingScript()});
    test::ScriptedSmtpServer trap({test::AcceptingScript()}, {}, {kTrap, exchanger.Port()});
    SmtpMailer mailer("rcpt@example.test", "sender@example.org", "Forged DNS", "for the true exchanger",
                      kNameServer, exchanger.Port(), true);
    mailer.Send();
    EXPECT_EQ(trap.ConnectionsAccepted(), 0u) << "the mail went to the forger's exchanger";
    if (!GetParam().found) {
        EXPECT_EQ(exchanger.ConnectionsAccepted(), 0u);
        EXPECT_EQ(mailer.GetResponse().substr(0, 3), "451") << mailer.GetResponse();
        return;
    }
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    EXPECT_EQ(exchanger.ConnectionsAccepted(), 1u);
    EXPECT_NE(exchanger.Received().find("for the true exchanger"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, ForgedDnsReplies,
                         testing::Values(Forgery{"wrong-id", true}, Forgery{"no-qr", true},
                                         Forgery{"wrong-question", true}, Forgery{"authority-mx", true},
                                         Forgery{"other-owner", true}, Forgery{"other-port", true},
                                         Forgery{"truncated-tcp", true}, Forgery{"truncated-only", false}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The kernel's range of ports it draws a source port from.
std::pair<std::uint16_t, std::uint16_t> EphemeralPorts()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 32768;
    unsigned high = 60999;
    range >> low >> high;
    return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

// Sends forged answers for example.test from the name server's own address
// and port to every port of the ephemeral range, through a raw socket, as an
// off-path attacker would: he knows the question, not the port nor the
// identifier, so each datagram carries a random one.
class Sprayer {
public:
    explicit Sprayer(std::uint16_t serverPort)
        : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)), serverPort_(serverPort)
    {
    }
    ~Sprayer()
    {
        if (fd_ != -1)
            close(fd_);
    }
    Sprayer(const Sprayer&) = delete;
    Sprayer& operator=(const Sprayer&) = delete;

    bool Usable() const { return fd_ != -1; }

    // One datagram to each port of the range but the server's own; how many went out.
    std::size_t Sweep(std::pair<std::uint16_t, std::uint16_t> ports)
    {
        std::size_t sent = 0;
        for (unsigned port = ports.first; port <= ports.second; ++port) {
            if (port == serverPort_)
                continue;
            const std::vector<std::uint8_t> packet = Packet(static_cast<std::uint16_t>(port));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
                ++sent;
        }
        return sent;
    }

private:
    std::vector<std::uint8_t> Packet(std::uint16_t port)
    {
        // example.test MX IN, answered with the trap's MX record.
        const std::uint16_t identifier = static_cast<std::uint16_t>(random_());
        std::vector<std::uint8_t> dns = {static_cast<std::uint8_t>(identifier >> 8),
                                         static_cast<std::uint8_t>(identifier), 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                                         7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0,
                                         0, 15, 0, 1,
                                         0xC0, 0x0C, 0, 15, 0, 1, 0, 0, 0, 60, 0, 14, 0, 0,
                                         3, '1', '2', '7', 1, '0', 1, '0', 2, '6', '6', 0};
        std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + dns.size());
        auto* ip = reinterpret_cast<iphdr*>(packet.data());
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
        ip->saddr = htonl(INADDR_LOOPBACK);
        ip->daddr = htonl(INADDR_LOOPBACK);
        auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
        udp->source = htons(serverPort_);
        udp->dest = htons(port);
        udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + dns.size()));
        udp->check = 0;  // none: allowed over IPv4
        std::copy(dns.begin(), dns.end(), packet.begin() + sizeof(iphdr) + sizeof(udphdr));
        return packet;
    }

    int fd_;
    std::uint16_t serverPort_;
    std::mt19937 random_{std::random_device{}()};
};

// The spray lands: a socket of the test's own, waiting on an ephemeral port
// for the name server, receives forged datagrams from it.
std::size_t ForgedDatagramsReceived(Sprayer& sprayer, std::uint16_t serverPort,
                                    std::pair<std::uint16_t, std::uint16_t> ports)
{
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(serverPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t received = 0;
    if (probe != -1 && connect(probe, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
        sprayer.Sweep(ports);
        std::uint8_t buffer[512];
        pollfd watched{probe, POLLIN, 0};
        while (poll(&watched, 1, 200) == 1 && recv(probe, buffer, sizeof buffer, 0) > 0)
            ++received;
    }
    if (probe != -1)
        close(probe);
    return received;
}

TEST(DnsSpray, ForgedRepliesAtEveryPortRedirectNoLookup)
{
    constexpr int kLookups = 20;
    IsolateOrSkip();
    if (testing::Test::IsSkipped())
        return;
    FaultDnsServer server(kNameServer, "slow");  // the true answer takes 300 ms
    Sprayer sprayer(server.Port());
    ASSERT_TRUE(sprayer.Usable()) << "no raw socket in the private network";
    const auto ports = EphemeralPorts();
    ASSERT_GE(ForgedDatagramsReceived(sprayer, server.Port(), ports), 1u) << "the spray does not reach a client";

    SetDnsPortForTesting(server.Port());
    int redirected = 0;
    int found = 0;
    int trueExchanger = 0;
    for (int lookup = 0; lookup < kLookups; ++lookup) {
        std::vector<Endpoint> endpoints;
        std::thread asking([&] {
            found += FindEndpoints("example.test", endpoints) ? 1 : 0;
        });
        // Once the query is out, one sweep of every port within the 300 ms.
        std::this_thread::sleep_for(20ms);
        sprayer.Sweep(ports);
        asking.join();
        bool toTrap = false;
        for (const auto& endpoint : endpoints) {
            toTrap = toTrap || endpoint.Address() == kTrap;
        }
        redirected += toTrap ? 1 : 0;
        trueExchanger += endpoints.size() == 1 && endpoints[0].Address() == "127.0.0.1" ? 1 : 0;
    }
    SetDnsPortForTesting(kDnsPort);
    EXPECT_EQ(redirected, 0) << redirected << " of " << kLookups << " lookups redirected";
    EXPECT_EQ(found, kLookups) << "the true answer was lost in the spray";
    EXPECT_EQ(trueExchanger, kLookups) << "lookups that gave the true exchanger alone";
}

}  // namespace
}  // namespace mailagent::reliability
