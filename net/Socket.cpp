/*
 * Wraps the POSIX socket calls behind plain true or false answers and does the casts between
 * sockaddr_storage and the IPv4 and IPv6 structures. The operations keep no state: the handle
 * lives with the caller, and CloseSocket marks it invalid there. The address helpers branch on
 * ss_family, which ReadAddressLiteral sets when it accepts a text. An address left zeroed has
 * family AF_UNSPEC and falls into their default branches.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

namespace mailagent {

namespace {

// RFC 1122 3.2.1.3: all of 127.0.0.0/8 is this host.
constexpr std::uint32_t kLoopbackNet = 127;
constexpr int kLoopbackPrefixShift = 24;
// A scope number fits 32 bits: at most 9 digits are always safe to read.
constexpr std::size_t kMaxScopeDigits = 9;

const sockaddr_in& AsIpv4(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr_in&>(address);
}

const sockaddr_in6& AsIpv6(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr_in6&>(address);
}

// An interface's name or number; false for an interface this machine lacks.
bool ReadScope(const std::string& zone, std::uint32_t& scope)
{
    // A text that ends in a bare '%', such as "fe80::1%", is refused here rather than read as
    // scope 0.
    if (zone.empty()) {
        return false;
    }
    if (zone.find_first_not_of("0123456789") == std::string::npos) {
        // Nine digits reach 999999999 at most, below the 32-bit limit of 4294967295, so neither
        // stoul nor the cast can overflow. Leading zeros count towards the length too.
        if (zone.size() > kMaxScopeDigits) {
            return false;
        }
        scope = static_cast<std::uint32_t>(std::stoul(zone));
        return true;
    }
    // if_nametoindex gives 0 for an unknown name. A number is taken above as it stands, without
    // such a look-up.
    scope = ::if_nametoindex(zone.c_str());
    return scope != 0;
}

}  // namespace

bool CreateSocket(SocketHandle& socket, int family, int type, int protocol)
{
    // Close-on-exec so that a host that spawns programs leaks no connection to them.
    socket = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return socket != kInvalidSocket;
}

// On a non-blocking socket, false with errno EINPROGRESS means the connect is under way, so a
// caller must look at errno before giving up, as TcpConnection::Connect does.
bool ConnectSocket(SocketHandle socket, const Endpoint& endpoint)
{
    return ::connect(socket, endpoint.SocketAddress(), endpoint.Length()) != -1;
}

bool ListenSocket(SocketHandle socket, const Endpoint& endpoint, int backlog)
{
    return ::bind(socket, endpoint.SocketAddress(), endpoint.Length()) == 0 && ::listen(socket, backlog) == 0;
}

bool SendBytes(ssize_t& count, SocketHandle socket, const void* bytes, std::size_t length, int flags)
{
    // A peer that hangs up must never raise SIGPIPE in the host's process.
    count = ::send(socket, bytes, length, flags | MSG_NOSIGNAL);
    return count != -1;
}

bool ReceiveBytes(ssize_t& count, SocketHandle socket, void* buffer, std::size_t capacity, int flags)
{
    count = ::recv(socket, buffer, capacity, flags);
    return count != -1;
}

bool ReceiveBytesFrom(ssize_t& count, SocketHandle socket, void* buffer, std::size_t capacity, int flags,
                      Endpoint& from)
{
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    count = ::recvfrom(socket, buffer, capacity, flags, reinterpret_cast<sockaddr*>(&sender), &length);
    from = Endpoint::FromSocketAddress(reinterpret_cast<const sockaddr*>(&sender), length).value_or(Endpoint{});
    return count != -1;
}

bool LocalAddress(SocketHandle socket, Endpoint& local)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    const std::optional<Endpoint> endpoint =
        Endpoint::FromSocketAddress(reinterpret_cast<const sockaddr*>(&address), length);
    local = endpoint.value_or(Endpoint{});
    return endpoint.has_value();
}

// The handle is reset even when close reports an error: Linux has released the descriptor by then,
// and a second close could hit a number already given to another thread's file.
int CloseSocket(SocketHandle& socket)
{
    const int result = ::close(socket);
    socket = kInvalidSocket;
    return result;
}

socklen_t SocketAddressLength(int family)
{
    switch (family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

socklen_t ReadAddressLiteral(const std::string& text, std::uint16_t port, sockaddr_storage& address)
{
    address = {};
    // A NUL would end the text early and let another address through.
    if (text.find('\0') != std::string::npos) {
        return 0;
    }
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    if (::inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        return sizeof ipv4;
    }
    address = {};
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
    // A link-local address names its interface after '%' (RFC 4007 11):
    // "fe80::1%eth0", as resolv.conf may hold it.
    const std::size_t percent = text.find('%');
    // Without a '%' `percent` is npos and substr takes the whole text. "fe80::1%2" splits into
    // "fe80::1" and scope 2, because inet_pton knows no zones.
    const std::string bare = text.substr(0, percent);
    std::uint32_t scope = 0;
    if (percent != std::string::npos && !ReadScope(text.substr(percent + 1), scope)) {
        return 0;
    }
    if (::inet_pton(AF_INET6, bare.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        ipv6.sin6_scope_id = scope;
        return sizeof ipv6;
    }
    // Zeroed again so that a refused text leaves family AF_UNSPEC, which the other helpers take as
    // no address.
    address = {};
    return 0;
}

std::uint16_t SocketAddressPort(const sockaddr_storage& address)
{
    switch (address.ss_family) {
    case AF_INET:
        return ntohs(AsIpv4(address).sin_port);
    case AF_INET6:
        return ntohs(AsIpv6(address).sin6_port);
    default:
        return 0;
    }
}

void SetSocketAddressPort(sockaddr_storage& address, std::uint16_t port)
{
    switch (address.ss_family) {
    case AF_INET:
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
        break;
    case AF_INET6:
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
        break;
    default:
        break;
    }
}

bool IsLoopbackAddress(const sockaddr_storage& address)
{
    switch (address.ss_family) {
    case AF_INET:
        return (ntohl(AsIpv4(address).sin_addr.s_addr) >> kLoopbackPrefixShift) == kLoopbackNet;
    case AF_INET6:
        // ::1 alone; an IPv4-mapped 127.x address is not taken as this host.
        return IN6_IS_ADDR_LOOPBACK(&AsIpv6(address).sin6_addr);
    default:
        return false;
    }
}

std::string NumericAddressText(const sockaddr_storage& address)
{
    // INET6_ADDRSTRLEN leaves room for the longest IPv6 text and its NUL, so IPv4 text fits as
    // well. The scope number is not written: an address read from "fe80::1%2" comes out as
    // "fe80::1".
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* bytes = nullptr;
    switch (address.ss_family) {
    case AF_INET:
        bytes = &AsIpv4(address).sin_addr;
        break;
    case AF_INET6:
        bytes = &AsIpv6(address).sin6_addr;
        break;
    default:
        return {};
    }
    if (::inet_ntop(address.ss_family, bytes, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

// Compares the fields that identify an endpoint instead of the whole storage, so sin6_flowinfo and
// unused bytes make no difference. Ports and IPv4 addresses stay in network order on both sides,
// which is enough for equality.
bool SameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family) {
        return false;
    }
    switch (a.ss_family) {
    case AF_INET:
        return AsIpv4(a).sin_port == AsIpv4(b).sin_port &&
               AsIpv4(a).sin_addr.s_addr == AsIpv4(b).sin_addr.s_addr;
    case AF_INET6:
        return AsIpv6(a).sin6_port == AsIpv6(b).sin6_port &&
               AsIpv6(a).sin6_scope_id == AsIpv6(b).sin6_scope_id &&
               std::memcmp(&AsIpv6(a).sin6_addr, &AsIpv6(b).sin6_addr, sizeof(in6_addr)) == 0;
    default:
        return true;  // two empty endpoints
    }
}

}  // namespace mailagent
