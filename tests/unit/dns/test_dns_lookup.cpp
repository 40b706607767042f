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
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DnsQuery.h"

namespace mailagent {
namespace {

using Kind = MailRoute::Kind;
using Message = std::vector<std::uint8_t>;

// How long the fake server waits for the query, or for the TCP connection,
// before it gives up.
constexpr int kServerWaitMs = 8000;
constexpr std::size_t kTcpLengthPrefix = 2;

// One datagram the fake server sends back, from its own port or another one.
struct Datagram {
    Message bytes;
    bool fromOtherPort = false;
};
// What the server sends for a query, made from the query itself.
using Responder = std::function<std::vector<Datagram>(const Message& query)>;
// What it answers over TCP; nullopt closes the connection without a word.
using TcpResponder = std::function<std::optional<Message>(const Message& query)>;

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t BoundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool ReadExactly(int fd, std::uint8_t* into, std::size_t count)
{
    while (count > 0) {
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, kServerWaitMs) != 1) {
            return false;
        }
        const ssize_t got = recv(fd, into, count, 0);
        if (got <= 0) {
            return false;
        }
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// Receives one query and sends what `respond` makes of it; with a TCP
// responder it then also takes one connection on the same port number.
// Its thread ends after that, or after kServerWaitMs for each step.
class FakeNameServer {
public:
    explicit FakeNameServer(Responder respond, TcpResponder tcp = nullptr)
        : respond_(std::move(respond)), tcp_(std::move(tcp))
    {
        EXPECT_TRUE(BindSockets()) << "no port free for both UDP and TCP";
        other_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeNameServer()
    {
        thread_.join();
        for (const int fd : {fd_, other_, listener_}) {
            if (fd != -1) {
                close(fd);
            }
        }
    }
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // The query received and the port it came from; valid once the lookup has returned.
    Message Query()
    {
        Finish();
        return query_;
    }
    std::uint16_t QueryPort()
    {
        Finish();
        return queryPort_;
    }
    Message TcpQuery()
    {
        Finish();
        return tcpQuery_;
    }

private:
    // UDP on a free port and TCP on the same number: another test may hold
    // that number for TCP, so a few ports are tried. The TCP port listens
    // only with a TCP responder; without one it is held all the same, so
    // that the lookup's TCP query meets a refusal, never another test's
    // server that happens to listen there.
    bool BindSockets()
    {
        constexpr int kAttempts = 20;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = Loopback(0);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                return false;
            }
            port_ = BoundPort(fd_);
            listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            address = Loopback(port_);
            if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                (!tcp_ || listen(listener_, 1) == 0)) {
                return true;
            }
            close(listener_);
            close(fd_);
            listener_ = -1;
            fd_ = -1;
        }
        return false;
    }

    void Finish()
    {
        thread_.join();
        thread_ = std::thread([] {});
    }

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
        queryPort_ = ntohs(peer.sin_port);
        for (const Datagram& datagram : respond_(query_)) {
            sendto(datagram.fromOtherPort ? other_ : fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                   reinterpret_cast<sockaddr*>(&peer), peerLength);
        }
        if (tcp_) {
            ServeTcp();
        }
    }

    void ServeTcp()
    {
        pollfd watched{listener_, POLLIN, 0};
        if (poll(&watched, 1, kServerWaitMs) != 1) {
            return;
        }
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection == -1) {
            return;
        }
        std::uint8_t prefix[kTcpLengthPrefix] = {};
        if (ReadExactly(connection, prefix, sizeof prefix)) {
            tcpQuery_.resize(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
            if (ReadExactly(connection, tcpQuery_.data(), tcpQuery_.size())) {
                if (const std::optional<Message> reply = tcp_(tcpQuery_)) {
                    // Prefix and message in two writes: the reader must join them.
                    const std::uint8_t length[] = {static_cast<std::uint8_t>(reply->size() >> 8),
                                                   static_cast<std::uint8_t>(reply->size())};
                    send(connection, length, sizeof length, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    send(connection, reply->data(), reply->size(), MSG_NOSIGNAL);
                }
            }
        }
        close(connection);
    }

    Responder respond_;
    TcpResponder tcp_;
    int fd_ = -1;
    int other_ = -1;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    Message query_;
    std::uint16_t queryPort_ = 0;
    Message tcpQuery_;
    std::thread thread_;
};

constexpr std::uint16_t kSmtpPort = 2525;

// Sends the fake server on `port` a datagram of the test's own, which ends
// its wait for a query at once.
void WakeWithProbe(std::uint16_t port)
{
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    sendto(probe, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(probe);
}

std::vector<std::string> Addresses(const std::vector<Endpoint>& endpoints)
{
    std::vector<std::string> addresses;
    for (const Endpoint& endpoint : endpoints) {
        EXPECT_EQ(endpoint.Family(), AF_INET);
        EXPECT_EQ(endpoint.Port(), kSmtpPort);
        addresses.push_back(endpoint.Address());
    }
    return addresses;
}

Message Labels(const std::string& dotted)
{
    Message name;
    std::size_t start = 0;
    while (start <= dotted.size() && !dotted.empty()) {
        const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
        name.push_back(static_cast<std::uint8_t>(dot - start));
        name.insert(name.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                    dotted.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    name.push_back(0);
    return name;
}

// The question's name in a reply that repeats it at offset 12.
const Message kAskedName = {0xC0, 0x0C};

// An MX record owned by `owner` whose exchange is a dotted address written
// as labels (so that nothing is asked of the system's resolver).
Message MxRecord(std::uint8_t preference, const std::string& exchange, const Message& owner = kAskedName)
{
    const Message name = Labels(exchange);
    Message record = owner;
    record.insert(record.end(), {0x00, 0x0F, 0x00, 0x01, 0, 0, 0, 60, 0,
                                 static_cast<std::uint8_t>(name.size() + 2), 0, preference});
    record.insert(record.end(), name.begin(), name.end());
    return record;
}

struct Sections {
    Sections(std::vector<Message> answersGiven = {}, std::vector<Message> authorityGiven = {},
             std::uint8_t responseCodeGiven = 0, bool truncatedGiven = false)
        : answers(std::move(answersGiven)),
          authority(std::move(authorityGiven)),
          responseCode(responseCodeGiven),
          truncated(truncatedGiven)
    {
    }
    std::vector<Message> answers;
    std::vector<Message> authority;
    std::uint8_t responseCode;
    bool truncated;
};

// What a true name server says to `query`: its identifier and question,
// QR RD RA, and the records given.
Message ReplyTo(const Message& query, const Sections& sections)
{
    Message reply(query.begin(), query.end());
    if (reply.size() < kDnsHeaderSize) {
        return reply;
    }
    reply[2] = static_cast<std::uint8_t>(0x81 | (sections.truncated ? 0x02 : 0));
    reply[3] = static_cast<std::uint8_t>(0x80 | sections.responseCode);
    reply[7] = static_cast<std::uint8_t>(sections.answers.size());
    reply[9] = static_cast<std::uint8_t>(sections.authority.size());
    for (const auto* section : {&sections.answers, &sections.authority}) {
        for (const Message& record : *section) {
            reply.insert(reply.end(), record.begin(), record.end());
        }
    }
    return reply;
}

Responder Answering(Sections sections)
{
    return [sections](const Message& query) { return std::vector<Datagram>{{ReplyTo(query, sections)}}; };
}

// A forged datagram made from the true reply by `forge`, sent before the true reply.
Responder ForgedFirst(std::function<Message(Message)> forge)
{
    return [forge](const Message& query) {
        const Message forged = forge(ReplyTo(query, {{MxRecord(0, "127.0.0.66")}}));
        return std::vector<Datagram>{{forged}, {ReplyTo(query, {{MxRecord(5, "127.0.0.5")}})}};
    };
}

Responder FromOtherPortFirst()
{
    return [](const Message& query) {
        return std::vector<Datagram>{{ReplyTo(query, {{MxRecord(0, "127.0.0.66")}}), true},
                                     {ReplyTo(query, {{MxRecord(5, "127.0.0.5")}})}};
    };
}

Responder Raw(Message first)
{
    return [first](const Message& query) {
        return std::vector<Datagram>{{first}, {ReplyTo(query, {{MxRecord(5, "127.0.0.5")}})}};
    };
}

Responder Silent()
{
    return [](const Message&) { return std::vector<Datagram>{}; };
}

TcpResponder TcpAnswering(Sections sections)
{
    return [sections](const Message& query) { return std::optional<Message>(ReplyTo(query, sections)); };
}

class MxLookupAgainstFakeServer : public ::testing::Test {
protected:
    void TearDown() override { SetDnsPortForTesting(kDnsPort); }

    Kind Lookup(FakeNameServer& server, const std::string& domain, std::stop_token cancel = {})
    {
        SetDnsPortForTesting(server.Port());
        return Take(LookUpMailRoute("127.0.0.1", domain, kSmtpPort, std::move(cancel)));
    }

    Kind Take(MailRoute route)
    {
        route_ = std::move(route);
        endpoints_ = route_.Endpoints();
        return route_.kind;
    }

    MailRoute route_;
    std::vector<Endpoint> endpoints_;
};

TEST_F(MxLookupAgainstFakeServer, SendsTheQueryAndOrdersExchangesByPreference)
{
    FakeNameServer server(
        Answering({{MxRecord(20, "127.0.0.3"), MxRecord(10, "127.0.0.2"), MxRecord(20, "127.0.0.4")}}));
    EXPECT_EQ(Lookup(server, "example.com"), Kind::kExchangers);
    EXPECT_EQ(Addresses(endpoints_), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    const Message query = server.Query();
    ASSERT_GE(query.size(), 2u);
    DnsBuffer expected{};
    const std::size_t length =
        BuildMxQuery("example.com", static_cast<std::uint16_t>((query[0] << 8) | query[1]), expected);
    EXPECT_EQ(query, Message(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(length)));
}

// Eight lookups: the kernel draws each source port and getrandom each
// identifier; a fixed or counting choice shows as repeats or steps of one.
TEST_F(MxLookupAgainstFakeServer, QueriesLeaveFromRandomPortsWithRandomIdentifiers)
{
    constexpr int kLookups = 8;
    std::set<std::uint16_t> ports;
    std::set<std::uint16_t> identifiers;
    int steps = 0;
    std::uint16_t lastPort = 0;
    for (int i = 0; i < kLookups; ++i) {
        FakeNameServer server(Answering({{MxRecord(5, "127.0.0.5")}}));
        EXPECT_EQ(Lookup(server, "example.com"), Kind::kExchangers);
        const Message query = server.Query();
        ASSERT_GE(query.size(), 2u);
        identifiers.insert(static_cast<std::uint16_t>((query[0] << 8) | query[1]));
        const std::uint16_t port = server.QueryPort();
        steps += i > 0 && (port == lastPort + 1 || port == lastPort - 1) ? 1 : 0;
        lastPort = port;
        ports.insert(port);
    }
    EXPECT_GE(ports.size(), static_cast<std::size_t>(kLookups - 1));
    EXPECT_LE(steps, 1) << "source ports are counted, not drawn";
    EXPECT_GE(identifiers.size(), static_cast<std::size_t>(kLookups - 1));
}

struct ReplyCase {
    const char* name;
    std::string domain;
    Responder respond;
    Kind kind;
    std::vector<std::string> addresses;
    TcpResponder tcp = nullptr;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class MxLookupReplies : public MxLookupAgainstFakeServer, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MxLookupReplies, GiveTheirResult)
{
    FakeNameServer server(GetParam().respond, GetParam().tcp);
    EXPECT_EQ(Lookup(server, GetParam().domain), GetParam().kind);
    EXPECT_EQ(Addresses(endpoints_), GetParam().addresses);
    if (GetParam().tcp) {
        EXPECT_EQ(server.TcpQuery(), server.Query()) << "TCP must ask the same question";
    }
}

Message WithByte(Message message, std::size_t offset, std::uint8_t value)
{
    message.at(offset) = value;
    return message;
}

const Message kHeaderOnly = {0x01, 0x01, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Replies, MxLookupReplies,
    ::testing::Values(
        ReplyCase{"NoSuchDomain", "127.0.0.9", Answering({{}, {}, 3}), Kind::kFailed, {}},
        ReplyCase{"NoMxFallsBackToTheDomainsAddress", "127.0.0.9", Answering({}), Kind::kExchangers, {"127.0.0.9"}},
        ReplyCase{"NoMxAndAnUnresolvableDomain", std::string("a\0b", 3), Answering({}), Kind::kFailed, {}},
        ReplyCase{"NullMxMeansNoMail", "127.0.0.9", Answering({{MxRecord(0, "")}}), Kind::kNullMx, {}},
        ReplyCase{"NullMxBesideAnExchangeIsDropped", "example.com",
                  Answering({{MxRecord(0, ""), MxRecord(5, "127.0.0.5")}}), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"SingleMx", "example.com", Answering({{MxRecord(5, "127.0.0.5")}}), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"DuplicateExchangeTriedTwice", "example.com",
                  Answering({{MxRecord(5, "127.0.0.5"), MxRecord(5, "127.0.0.5")}}), Kind::kExchangers,
                  {"127.0.0.5", "127.0.0.5"}},
        // Whatever does not answer the query is dropped and the true reply still taken.
        ReplyCase{"HeaderOnlyIsIgnored", "example.com", Raw(kHeaderOnly), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"EmptyDatagramIsIgnored", "example.com", Raw({}), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"WrongIdentifierIsIgnored", "example.com",
                  ForgedFirst([](Message m) { return WithByte(m, 1, static_cast<std::uint8_t>(m[1] ^ 0x01)); }),
                  Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"NoResponseBitIsIgnored", "example.com",
                  ForgedFirst([](Message m) { return WithByte(m, 2, 0x01); }), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"OtherOpcodeIsIgnored", "example.com",
                  ForgedFirst([](Message m) { return WithByte(m, 2, 0x91); }), Kind::kExchangers, {"127.0.0.5"}},
        // "example.com" asked, "exbmple.com" answered.
        ReplyCase{"OtherQuestionIsIgnored", "example.com",
                  ForgedFirst([](Message m) { return WithByte(m, 15, 'b'); }), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"QuestionOfTypeAIsIgnored", "example.com",
                  ForgedFirst([](Message m) { return WithByte(m, 26, 0x01); }), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"ReplyFromAnotherPortIsIgnored", "example.com", FromOtherPortFirst(), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"AuthorityMxIsNotRead", "example.com",
                  Answering({{MxRecord(5, "127.0.0.5")}, {MxRecord(0, "127.0.0.66")}}), Kind::kExchangers, {"127.0.0.5"}},
        ReplyCase{"AnswerMxOfAnotherNameIsNotRead", "example.com",
                  Answering({{MxRecord(0, "127.0.0.66", Labels("evil.test")), MxRecord(5, "127.0.0.5")}}), Kind::kExchangers,
                  {"127.0.0.5"}},
        ReplyCase{"NameInOtherCaseIsTheSame", "EXAMPLE.com",
                  [](const Message& query) {
                      return std::vector<Datagram>{{WithByte(ReplyTo(query, {{MxRecord(5, "127.0.0.5")}}), 13, 'e')}};
                  },
                  Kind::kExchangers, {"127.0.0.5"}},
        // A truncated reply is asked again over TCP; its own records never count.
        ReplyCase{"TruncatedIsAskedAgainOverTcp", "example.com",
                  Answering({{MxRecord(0, "127.0.0.66")}, {}, 0, true}), Kind::kExchangers, {"127.0.0.5"},
                  TcpAnswering({{MxRecord(5, "127.0.0.5")}})},
        ReplyCase{"TruncatedAndTcpAnswersAnotherQuery", "127.0.0.9", Answering({{}, {}, 0, true}), Kind::kFailed, {},
                  [](const Message& query) {
                      return std::optional<Message>(WithByte(ReplyTo(query, {{MxRecord(5, "127.0.0.5")}}), 0,
                                                             static_cast<std::uint8_t>(query[0] ^ 0x80)));
                  }},
        ReplyCase{"TruncatedAndTcpClosesSilently", "127.0.0.9", Answering({{}, {}, 0, true}), Kind::kFailed, {},
                  [](const Message&) { return std::optional<Message>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Without TCP there is no whole answer: the lookup fails, and the domain's
// own address (which resolves here) is not taken in its place.
TEST_F(MxLookupAgainstFakeServer, TruncatedWithoutTcpFailsWithoutTheOwnAddress)
{
    FakeNameServer server(Answering({{MxRecord(5, "127.0.0.66")}, {}, 0, true}));
    EXPECT_EQ(Lookup(server, "127.0.0.9"), Kind::kFailed);
    EXPECT_TRUE(endpoints_.empty());
}

TEST_F(MxLookupAgainstFakeServer, SilentTcpEndsWithinTheTimeLimit)
{
    FakeNameServer server(Answering({{}, {}, 0, true}), [](const Message&) {
        std::this_thread::sleep_for(kDnsReplyTimeLimit + std::chrono::seconds(1));
        return std::optional<Message>();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Lookup(server, "127.0.0.9"), Kind::kFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDnsReplyTimeLimit + std::chrono::seconds(1));
    EXPECT_TRUE(endpoints_.empty());
}

TEST_F(MxLookupAgainstFakeServer, DomainsOutsideTheLimitsSendNothing)
{
    for (const std::string& domain : {std::string(), std::string("a..b"), std::string(64, 'x') + ".com"}) {
        FakeNameServer server(Answering({{MxRecord(5, "127.0.0.5")}}));
        EXPECT_EQ(Lookup(server, domain), Kind::kFailed) << domain;
        EXPECT_TRUE(endpoints_.empty());
        WakeWithProbe(server.Port());
        EXPECT_EQ(server.Query(), Message{'x'}) << "the lookup sent something for " << domain;
    }
}

TEST_F(MxLookupAgainstFakeServer, UnresolvableNameServerFallsBackWithoutAQuery)
{
    EXPECT_EQ(Take(LookUpMailRoute("", "127.0.0.9", kSmtpPort)), Kind::kExchangers);
    EXPECT_EQ(Addresses(endpoints_), (std::vector<std::string>{"127.0.0.9"}));
    EXPECT_EQ(Take(LookUpMailRoute("", std::string("a\0b", 3), kSmtpPort)), Kind::kFailed);
    EXPECT_TRUE(endpoints_.empty());
}

TEST_F(MxLookupAgainstFakeServer, NobodyListeningFails)
{
    std::uint16_t closedPort = 0;
    {
        FakeNameServer server(Silent());
        closedPort = server.Port();
        SetDnsPortForTesting(closedPort);
        WakeWithProbe(closedPort);
    }
    EXPECT_EQ(Take(LookUpMailRoute("127.0.0.1", "example.com", kSmtpPort)), Kind::kFailed);
    EXPECT_TRUE(endpoints_.empty());
}

TEST_F(MxLookupAgainstFakeServer, SilentServerTimesOut)
{
    FakeNameServer server(Silent());
    EXPECT_EQ(Lookup(server, "example.com"), Kind::kFailed);
    EXPECT_TRUE(endpoints_.empty());
}

TEST_F(MxLookupAgainstFakeServer, StopEndsTheWaitBeforeTheTimeLimit)
{
    FakeNameServer server(Silent());
    std::stop_source stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Lookup(server, "example.com", stop.get_token()), Kind::kFailed);
    const auto waited = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(waited, kDnsReplyTimeLimit) << "the stop was not honoured";
}

TEST_F(MxLookupAgainstFakeServer, StopRequestedBeforeFailsAtOnce)
{
    FakeNameServer server(Answering({{MxRecord(5, "127.0.0.5")}}));
    std::stop_source stop;
    stop.request_stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Lookup(server, "example.com", stop.get_token()), Kind::kFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDnsReplyTimeLimit);
    EXPECT_TRUE(endpoints_.empty());
}

// Exit status 0 when the lookup fails cleanly with no descriptor to spare.
int LookupWithoutDescriptors()
{
    const rlimit none{0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    const MailRoute route = LookUpMailRoute("127.0.0.1", "example.com", kSmtpPort);
    return route.kind == MailRoute::Kind::kFailed && route.exchangers.empty() ? 0 : 1;
}

// The other failures of the socket steps (connect, send) cannot be caused on
// loopback without sending elsewhere; they leave by the same path as this one.
TEST_F(MxLookupAgainstFakeServer, FailsWhenNoSocketCanBeMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child of the death test runs this body anew, with a server of its
    // own that would answer: only the missing socket can make the lookup fail.
    FakeNameServer server(Answering({{MxRecord(5, "127.0.0.5")}}));
    SetDnsPortForTesting(server.Port());
    EXPECT_EXIT(std::_Exit(LookupWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
    WakeWithProbe(server.Port());
}

}  // namespace
}  // namespace mailagent
