// Asking a name server one question: over UDP from a port the kernel picks
// at random, or over TCP with the two-byte length prefix (RFC 7766 8), each
// within a deadline shared by the caller and stoppable at any moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "Socket.h"

namespace mailagent {

class CancelSignal;

using DnsMessage = std::vector<std::uint8_t>;
// Whether a received message is the answer awaited; any other is ignored.
using DnsReplyFilter = std::function<bool(std::span<const std::uint8_t>)>;
using DnsDeadline = std::chrono::steady_clock::time_point;

// Sends `query` in one datagram from an unconnected-then-connected socket
// (so the kernel chooses a random source port) and returns the first
// datagram of at most 512 bytes that comes from `server`'s address and port
// and that `accepts` takes. Every other datagram is dropped and the wait goes
// on. Nullopt when no socket or send is possible, when the server's host
// refuses the datagram (ICMP), at `deadline`, or once `cancel` is raised.
std::optional<DnsMessage> AskOverUdp(const Endpoint& server, std::span<const std::uint8_t> query,
                                     const DnsReplyFilter& accepts, DnsDeadline deadline,
                                     const CancelSignal& cancel);

// Connects to `server`, sends `query` with its length prefix and reads one
// prefixed reply of up to 65535 bytes. Nullopt when any step fails, the
// connection closes early, `accepts` refuses the reply, at `deadline`, or
// once `cancel` is raised.
std::optional<DnsMessage> AskOverTcp(const Endpoint& server, std::span<const std::uint8_t> query,
                                     const DnsReplyFilter& accepts, DnsDeadline deadline,
                                     const CancelSignal& cancel);

}  // namespace mailagent
