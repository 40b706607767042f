// One address and port to connect to or to hear from, of either IP family,
// as a value: compared, formatted and asked about without knowing its family.
// The family-specific reading lives in the socket layer (Socket.h).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mailagent {

class Endpoint {
public:
    // No address: family AF_UNSPEC, nothing to connect to.
    Endpoint() = default;

    // A copy of the `length` bytes at `address`; nullopt unless they hold a
    // whole IPv4 or IPv6 socket address.
    static std::optional<Endpoint> FromSocketAddress(const sockaddr* address, socklen_t length);
    // A numeric address as written ("192.0.2.1", "2001:db8::1", no brackets;
    // an IPv6 one may end in "%interface") at `port`; nullopt for anything
    // else, a host name included.
    static std::optional<Endpoint> FromLiteral(const std::string& address, std::uint16_t port);

    int Family() const { return static_cast<int>(address_.ss_family); }
    // In host byte order; 0 for no address.
    std::uint16_t Port() const;
    Endpoint WithPort(std::uint16_t port) const;
    // 127.0.0.0/8 or ::1: this machine, where nothing goes over a wire.
    bool IsLoopback() const;

    // The numeric address alone: "127.0.0.1", "::1"; empty for no address.
    std::string Address() const;
    // As SMTP writes an address in place of a name (RFC 5321 4.1.3):
    // "[192.0.2.1]", "[IPv6:2001:db8::1]"; empty for no address.
    std::string AddressLiteral() const;
    // For people and logs: "127.0.0.1:25", "[::1]:25"; empty for no address.
    std::string ToString() const;

    const sockaddr* SocketAddress() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t Length() const { return length_; }

    // Same family, address and port (and IPv6 scope); flow labels aside.
    friend bool operator==(const Endpoint& a, const Endpoint& b);

private:
    sockaddr_storage address_{};
    socklen_t length_ = 0;
};

}  // namespace mailagent
