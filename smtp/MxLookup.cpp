#include "MxLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include "DnsQuery.h"
#include "DnsReply.h"
#include "SmtpMailer.h"

namespace mailagent {

namespace {

std::atomic<std::uint16_t> dnsPort{kDnsPort};

// A dotted IPv4 address as it is (no reverse look-up); otherwise the first
// IPv4 address of the name.
std::optional<in_addr> ResolveIPv4(const std::string& host)
{
    in_addr address{};
    if (host.empty() || host.find('\0') != std::string::npos) {
        return std::nullopt;  // a NUL would cut the name short and resolve another one
    }
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

ServerEndpoint MakeEndpoint(in_addr address, std::uint16_t portNetworkOrder)
{
    ServerEndpoint endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = portNetworkOrder;
    endpoint.sin_addr = address;
    return endpoint;
}

bool AppendOwnAddress(const std::string& domain, std::uint16_t port, std::vector<ServerEndpoint>& endpoints)
{
    const std::optional<in_addr> address = ResolveIPv4(domain);
    if (!address) {
        return false;
    }
    endpoints.push_back(MakeEndpoint(*address, port));
    return true;
}

class ScopedSocket {
public:
    ScopedSocket() = default;
    ~ScopedSocket()
    {
        if (handle != kInvalidSocket) {
            CloseSocket(handle);
        }
    }
    ScopedSocket(const ScopedSocket&) = delete;
    ScopedSocket& operator=(const ScopedSocket&) = delete;

    SocketHandle handle = kInvalidSocket;
};

// An eventfd, closed when it goes.
class EventFd {
public:
    EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd()
    {
        if (fd_ != -1) {
            close(fd_);
        }
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    int Fd() const { return fd_; }
    void Raise() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

// Becomes readable when a stop is requested, so that one poll() waits for
// the reply and for the stop at the same time. The callback is declared after
// the eventfd so that it is unregistered (and waited for) before the eventfd
// closes.
class StopSignal {
public:
    explicit StopSignal(const std::stop_token& cancel) : callback_(cancel, [this] { Raise(); }) {}

    // -1 when the eventfd could not be made.
    int Fd() const { return event_.Fd(); }

private:
    void Raise() const
    {
        if (event_.Fd() != -1) {
            event_.Raise();
        }
    }

    EventFd event_;
    std::stop_callback<std::function<void()>> callback_;
};

// True when `socket` has a datagram (or an error) to read before `deadline`;
// false on expiry, on a poll failure, and once `stopFd` (if not -1) is raised.
bool WaitForReadable(SocketHandle socket, int stopFd, std::chrono::steady_clock::time_point deadline)
{
    pollfd watched[2] = {{socket, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const nfds_t count = stopFd == -1 ? 1 : 2;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int ready = poll(watched, count, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || watched[1].revents != 0) {
            return false;
        }
        return watched[0].revents != 0;
    }
}

// Waits once, at most kDnsReplyTimeLimit, for the reply; a stop requested
// through `cancel`, also one requested before, ends the wait with false.
bool WaitForReply(SocketHandle socket, const std::stop_token& cancel)
{
    const auto deadline = std::chrono::steady_clock::now() + kDnsReplyTimeLimit;
    if (!cancel.stop_possible()) {
        return WaitForReadable(socket, -1, deadline);
    }
    // Raised at once when the stop was requested before this point.
    StopSignal stop(cancel);
    if (stop.Fd() == -1) {
        return false;
    }
    return WaitForReadable(socket, stop.Fd(), deadline);
}

// Sends the query in `buffer` and receives the reply into it; the reply's
// length, or nullopt when any step fails.
std::optional<std::size_t> ExchangeWithNameServer(in_addr nameServer, DnsBuffer& buffer, std::size_t queryLength,
                                                  const std::stop_token& cancel)
{
    ScopedSocket socket;
    if (!CreateSocket(socket.handle, AF_INET, SOCK_DGRAM, 0)) {
        return std::nullopt;
    }
    if (!ConnectSocket(socket.handle, MakeEndpoint(nameServer, htons(dnsPort.load())))) {
        return std::nullopt;
    }
    ssize_t count = 0;
    if (!SendBytes(count, socket.handle, buffer.data(), queryLength, 0) ||
        static_cast<std::size_t>(count) != queryLength) {
        return std::nullopt;
    }
    if (!WaitForReply(socket.handle, cancel)) {
        return std::nullopt;
    }
    if (!ReceiveBytes(count, socket.handle, buffer.data(), buffer.size(), MSG_DONTWAIT)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(count);
}

}  // namespace

MxPlan PlanMailExchangers(std::span<const std::uint8_t> reply)
{
    MxPlan plan;
    std::optional<DnsReply> read = ReadDnsReply(reply);
    if (!read || read->responseCode != 0) {
        return plan;
    }
    // RFC 5321 5.1: a domain without MX records receives mail at its own
    // address. A reply cut short has not shown that, so it ascertains nothing.
    if (read->mailExchangers.empty() && read->readToEnd) {
        plan.kind = MxPlan::Kind::kOwnAddress;
        return plan;
    }
    plan.kind = MxPlan::Kind::kExchanges;
    std::vector<MxRecord> records = std::move(read->mailExchangers);
    std::stable_sort(records.begin(), records.end(),
                     [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    // An empty exchange is the root: a null MX (RFC 7505) thus leaves no
    // exchange and no fall-back, and the domain receives no mail.
    for (MxRecord& record : records) {
        if (!record.exchange.empty()) {
            plan.exchanges.push_back(std::move(record.exchange));
        }
    }
    return plan;
}

bool FindMailExchangers(const std::string& nameServer, const std::string& domain, std::uint16_t portNetworkOrder,
                        std::vector<ServerEndpoint>& endpoints, std::stop_token cancel)
{
    endpoints.clear();
    DnsBuffer buffer{};
    const std::size_t queryLength = BuildMxQuery(domain, buffer);
    if (queryLength == 0) {
        return false;
    }
    const std::optional<in_addr> server = ResolveIPv4(nameServer);
    if (!server) {
        return AppendOwnAddress(domain, portNetworkOrder, endpoints);
    }
    const std::optional<std::size_t> replyLength = ExchangeWithNameServer(*server, buffer, queryLength, cancel);
    if (!replyLength) {
        return false;
    }
    const MxPlan plan = PlanMailExchangers(std::span<const std::uint8_t>(buffer.data(), *replyLength));
    switch (plan.kind) {
    case MxPlan::Kind::kFailed:
        return false;
    case MxPlan::Kind::kOwnAddress:
        return AppendOwnAddress(domain, portNetworkOrder, endpoints);
    case MxPlan::Kind::kExchanges:
        break;
    }
    for (const std::string& exchange : plan.exchanges) {
        if (const std::optional<in_addr> address = ResolveIPv4(exchange)) {
            endpoints.push_back(MakeEndpoint(*address, portNetworkOrder));
        }
    }
    return true;
}

void SetDnsPortForTesting(std::uint16_t port)
{
    dnsPort.store(port);
}

bool SmtpMailer::LookupMailExchangers(std::vector<ServerEndpoint>& endpoints, std::stop_token cancel)
{
    return FindMailExchangers(server_, recipientDomain_, port_, endpoints, std::move(cancel));
}

}  // namespace mailagent
