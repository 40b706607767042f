// The socket layer: thin operations over POSIX sockets, each answering true
// or false and handing the raw result back through an out-argument, and the
// one place that reads the family-specific socket addresses for Endpoint.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Endpoint.h"

namespace mailagent {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// A socket of `family`, close-on-exec; true unless the handle is invalid
// (an unknown family gives none).
bool CreateSocket(SocketHandle& socket, int family, int type, int protocol);
bool ConnectSocket(SocketHandle socket, const Endpoint& endpoint);
// Binds to `endpoint` (port 0: one the system picks) and listens.
bool ListenSocket(SocketHandle socket, const Endpoint& endpoint, int backlog);
// One send; never raises SIGPIPE. `count` is -1 on error.
bool SendBytes(ssize_t& count, SocketHandle socket, const void* bytes, std::size_t length, int flags);
// One receive; a count of 0 (peer closed) is a success.
bool ReceiveBytes(ssize_t& count, SocketHandle socket, void* buffer, std::size_t capacity, int flags);
// The same with the sender's address; `from` is left as no address when
// the sender is of neither IP family.
bool ReceiveBytesFrom(ssize_t& count, SocketHandle socket, void* buffer, std::size_t capacity, int flags,
                      Endpoint& from);
// The address `socket` is bound to (after a connect: the one the peer sees).
bool LocalAddress(SocketHandle socket, Endpoint& local);
int CloseSocket(SocketHandle& socket);

// The family-specific reading of socket addresses, for Endpoint. Each
// handles AF_INET and AF_INET6 and treats every other family as no address.
// The size of `family`'s socket address; 0 for any other family.
socklen_t SocketAddressLength(int family);
// Writes the numeric `text` at `port` into `address`; its length, or 0
// when `text` is no IPv4 or IPv6 literal. An IPv6 one may end in "%zone",
// an interface's name or number.
socklen_t ReadAddressLiteral(const std::string& text, std::uint16_t port, sockaddr_storage& address);
std::uint16_t SocketAddressPort(const sockaddr_storage& address);
void SetSocketAddressPort(sockaddr_storage& address, std::uint16_t port);
bool IsLoopbackAddress(const sockaddr_storage& address);
std::string NumericAddressText(const sockaddr_storage& address);
bool SameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b);

}  // namespace mailagent
