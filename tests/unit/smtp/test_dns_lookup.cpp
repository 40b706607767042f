// The lookup against a name server of the test's own on 127.0.0.1 at an
// unprivileged port, replying with hand-built bytes. Exchanges and domains are
// dotted addresses so that nothing is asked of the system's resolver.
#include "MxLookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DnsQuery.h"

namespace mailagent {
namespace {

using Message = std::vector<std::uint8_t>;

// How long the fake server waits for the query before it gives up.
constexpr int kServerWaitMs = 8000;

// Receives one query and answers it with `reply`, or stays silent when
// `reply` is nullopt. Its thread ends after one query or kServerWaitMs.
class FakeNameServer {
public:
    explicit FakeNameServer(std::optional<Message> reply) : reply_(std::move(reply))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeNameServer()
    {
        thread_.join();
        close(fd_);
    }
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // The query received; valid once the lookup has returned.
    Message Query()
    {
        thread_.join();
        thread_ = std::thread([] {});
        return query_;
    }

private:
    void Serve()
    {
        pollfd watched{fd_, POLLIN, 0};
        if (poll(&watched, 1, kServerWaitMs) != 1) {
            return;
        }
        std::uint8_t buffer[kDnsMessageSize];
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const ssize_t count =
            recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (count <= 0) {
            return;
        }
        query_.assign(buffer, buffer + count);
        if (reply_) {
            sendto(fd_, reply_->data(), reply_->size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        }
    }

    std::optional<Message> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    Message query_;
    std::thread thread_;
};

constexpr std::uint16_t kSmtpPort = 2525;

// Sends the fake server on `port` a datagram of the test's own, which ends
// its wait for a query at once.
void WakeWithProbe(std::uint16_t port)
{
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(probe, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(probe);
}

std::string AddressOf(const ServerEndpoint& endpoint)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
    return text;
}

std::vector<std::string> Addresses(const std::vector<ServerEndpoint>& endpoints)
{
    std::vector<std::string> addresses;
    for (const ServerEndpoint& endpoint : endpoints) {
        EXPECT_EQ(endpoint.sin_family, AF_INET);
        EXPECT_EQ(ntohs(endpoint.sin_port), kSmtpPort);
        addresses.push_back(AddressOf(endpoint));
    }
    return addresses;
}

Message Header(std::uint16_t answers, std::uint8_t responseCode = 0)
{
    return {0x01, 0x01, 0x81, static_cast<std::uint8_t>(0x80 | responseCode), 0, 0, 0,
            static_cast<std::uint8_t>(answers), 0, 0, 0, 0};
}

// An MX record owned by the root with an exchange of dotted-address labels.
Message MxRecord(std::uint8_t preference, const std::string& exchange)
{
    Message name;
    std::size_t start = 0;
    while (start <= exchange.size()) {
        const std::size_t dot = std::min(exchange.find('.', start), exchange.size());
        name.push_back(static_cast<std::uint8_t>(dot - start));
        name.insert(name.end(), exchange.begin() + static_cast<std::ptrdiff_t>(start),
                    exchange.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    name.push_back(0);
    Message record = {0, 0x00, 0x0F, 0x00, 0x01, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(name.size() + 2), 0,
                      preference};
    record.insert(record.end(), name.begin(), name.end());
    return record;
}

Message Reply(std::uint8_t responseCode, const std::vector<Message>& records)
{
    Message reply = Header(static_cast<std::uint16_t>(records.size()), responseCode);
    for (const Message& record : records) {
        reply.insert(reply.end(), record.begin(), record.end());
    }
    if (records.empty()) {
        reply.push_back(0);  // one byte beyond the header, so the reply counts as one
    }
    return reply;
}

class MxLookupAgainstFakeServer : public ::testing::Test {
protected:
    void TearDown() override { SetDnsPortForTesting(kDnsPort); }

    bool Lookup(FakeNameServer& server, const std::string& domain, std::stop_token cancel = {})
    {
        SetDnsPortForTesting(server.Port());
        return FindMailExchangers("127.0.0.1", domain, htons(kSmtpPort), endpoints_, std::move(cancel));
    }

    std::vector<ServerEndpoint> endpoints_ = std::vector<ServerEndpoint>(3);  // stale entries to be cleared
};

TEST_F(MxLookupAgainstFakeServer, SendsTheQueryAndOrdersExchangesByPreference)
{
    FakeNameServer server(Reply(0, {MxRecord(20, "127.0.0.3"), MxRecord(10, "127.0.0.2"),
                                    MxRecord(20, "127.0.0.4")}));
    EXPECT_TRUE(Lookup(server, "example.com"));
    EXPECT_EQ(Addresses(endpoints_), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    DnsBuffer expected{};
    const std::size_t length = BuildMxQuery("example.com", expected);
    EXPECT_EQ(server.Query(), Message(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(length)));
}

struct ReplyCase {
    const char* name;
    std::string domain;
    Message reply;
    bool result;
    std::vector<std::string> addresses;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class MxLookupReplies : public MxLookupAgainstFakeServer, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MxLookupReplies, GiveTheirResult)
{
    FakeNameServer server(GetParam().reply);
    EXPECT_EQ(Lookup(server, GetParam().domain), GetParam().result);
    EXPECT_EQ(Addresses(endpoints_), GetParam().addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MxLookupReplies,
    ::testing::Values(
        ReplyCase{"NoSuchDomain", "127.0.0.9", Reply(3, {}), false, {}},
        ReplyCase{"NoMxFallsBackToTheDomainsAddress", "127.0.0.9", Reply(0, {}), true, {"127.0.0.9"}},
        ReplyCase{"NoMxAndAnUnresolvableDomain", std::string("a\0b", 3), Reply(0, {}), false, {}},
        ReplyCase{"NullMxMeansNoMail", "127.0.0.9", Reply(0, {MxRecord(0, "")}), true, {}},
        ReplyCase{"SingleMx", "example.com", Reply(0, {MxRecord(5, "127.0.0.5")}), true, {"127.0.0.5"}},
        ReplyCase{"DuplicateExchangeTriedTwice", "example.com",
                  Reply(0, {MxRecord(5, "127.0.0.5"), MxRecord(5, "127.0.0.5")}), true, {"127.0.0.5", "127.0.0.5"}},
        ReplyCase{"HeaderOnly", "example.com", Header(1), false, {}},
        ReplyCase{"EmptyDatagram", "example.com", {}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MxLookupAgainstFakeServer, DomainsOutsideTheLimitsSendNothing)
{
    for (const std::string& domain : {std::string(), std::string("a..b"), std::string(64, 'x') + ".com"}) {
        FakeNameServer server(Reply(0, {MxRecord(5, "127.0.0.5")}));
        EXPECT_FALSE(Lookup(server, domain)) << domain;
        EXPECT_TRUE(endpoints_.empty());
        WakeWithProbe(server.Port());
        EXPECT_EQ(server.Query(), Message{'x'}) << "the lookup sent something for " << domain;
    }
}

TEST_F(MxLookupAgainstFakeServer, UnresolvableNameServerFallsBackWithoutAQuery)
{
    EXPECT_TRUE(FindMailExchangers("", "127.0.0.9", htons(kSmtpPort), endpoints_));
    EXPECT_EQ(Addresses(endpoints_), (std::vector<std::string>{"127.0.0.9"}));
    EXPECT_FALSE(FindMailExchangers("", std::string("a\0b", 3), htons(kSmtpPort), endpoints_));
    EXPECT_TRUE(endpoints_.empty());
}

TEST_F(MxLookupAgainstFakeServer, NobodyListeningFails)
{
    std::uint16_t closedPort = 0;
    {
        FakeNameServer server(std::nullopt);
        closedPort = server.Port();
        SetDnsPortForTesting(closedPort);
        WakeWithProbe(closedPort);
    }
    EXPECT_FALSE(FindMailExchangers("127.0.0.1", "example.com", htons(kSmtpPort), endpoints_));
    EXPECT_TRUE(endpoints_.empty());
}

TEST_F(MxLookupAgainstFakeServer, SilentServerTimesOut)
{
    FakeNameServer server(std::nullopt);
    EXPECT_FALSE(Lookup(server, "example.com"));
    EXPECT_TRUE(endpoints_.empty());
}

TEST_F(MxLookupAgainstFakeServer, StopEndsTheWaitBeforeTheTimeLimit)
{
    FakeNameServer server(std::nullopt);
    std::stop_source stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Lookup(server, "example.com", stop.get_token()));
    const auto waited = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(waited, kDnsReplyTimeLimit) << "the stop was not honoured";
}

TEST_F(MxLookupAgainstFakeServer, StopRequestedBeforeFailsAtOnce)
{
    FakeNameServer server(Reply(0, {MxRecord(5, "127.0.0.5")}));
    std::stop_source stop;
    stop.request_stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Lookup(server, "example.com", stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDnsReplyTimeLimit);
    EXPECT_TRUE(endpoints_.empty());
}

// Exit status 0 when the lookup fails cleanly with no descriptor to spare.
int LookupWithoutDescriptors()
{
    const rlimit none{0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    std::vector<ServerEndpoint> endpoints(1);
    const bool found = FindMailExchangers("127.0.0.1", "example.com", htons(kSmtpPort), endpoints);
    return !found && endpoints.empty() ? 0 : 1;
}

// The other failures of the socket steps (connect, send) cannot be caused on
// loopback without sending elsewhere; they leave by the same path as this one.
TEST_F(MxLookupAgainstFakeServer, FailsWhenNoSocketCanBeMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child of the death test runs this body anew, with a server of its
    // own that would answer: only the missing socket can make the lookup fail.
    FakeNameServer server(Reply(0, {MxRecord(5, "127.0.0.5")}));
    SetDnsPortForTesting(server.Port());
    EXPECT_EXIT(std::_Exit(LookupWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
    WakeWithProbe(server.Port());
}

}  // namespace
}  // namespace mailagent
