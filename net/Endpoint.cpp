#include "Endpoint.h"

#include <cstring>

#include "Socket.h"

namespace mailagent {

std::optional<Endpoint> Endpoint::FromSocketAddress(const sockaddr* address, socklen_t length)
{
    if (address == nullptr) {
        return std::nullopt;
    }
    const socklen_t needed = SocketAddressLength(address->sa_family);
    if (needed == 0 || length < needed) {
        return std::nullopt;
    }
    Endpoint endpoint;
    std::memcpy(&endpoint.address_, address, needed);
    endpoint.length_ = needed;
    return endpoint;
}

std::optional<Endpoint> Endpoint::FromLiteral(const std::string& address, std::uint16_t port)
{
    Endpoint endpoint;
    endpoint.length_ = ReadAddressLiteral(address, port, endpoint.address_);
    if (endpoint.length_ == 0) {
        return std::nullopt;
    }
    return endpoint;
}

std::uint16_t Endpoint::Port() const
{
    return SocketAddressPort(address_);
}

Endpoint Endpoint::WithPort(std::uint16_t port) const
{
    Endpoint endpoint = *this;
    SetSocketAddressPort(endpoint.address_, port);
    return endpoint;
}

bool Endpoint::IsLoopback() const
{
    return IsLoopbackAddress(address_);
}

std::string Endpoint::Address() const
{
    return NumericAddressText(address_);
}

std::string Endpoint::AddressLiteral() const
{
    if (length_ == 0) {
        return {};
    }
    return (Family() == AF_INET6 ? "[IPv6:" : "[") + Address() + "]";
}

std::string Endpoint::ToString() const
{
    if (length_ == 0) {
        return {};
    }
    const std::string port = std::to_string(Port());
    if (Family() == AF_INET6) {
        return "[" + Address() + "]:" + port;
    }
    return Address() + ":" + port;
}

bool operator==(const Endpoint& a, const Endpoint& b)
{
    return SameSocketAddress(a.address_, b.address_);
}

}  // namespace mailagent
