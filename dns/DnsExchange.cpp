/*
 * Carries one DNS question to a name server and brings back a reply that the caller's filter
 * accepts, over UDP or TCP. Both paths keep their socket in a ScopedSocket and wait for readiness
 * through WaitFor, which watches the socket together with the cancel signal. The deadline is an
 * absolute point in time, so connecting, sending and receiving draw on one budget. UDP passes over
 * unwanted datagrams and keeps listening, while TCP reads a single framed reply and gives up if it
 * is refused.
 */
#include "DnsExchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "DnsQuery.h"
#include "TcpConnection.h"

namespace mailagent {

namespace {

// RFC 7766 8: a TCP message is preceded by its length in two bytes.
constexpr std::size_t kTcpLengthPrefix = 2;

// Closes the socket on every return path of the two Ask functions. Copying is deleted because two
// owners would close the same handle twice.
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

// True once `socket` is ready for `events` before `deadline`; false on
// expiry, on a poll failure, and once the cancel signal is raised.
bool WaitFor(SocketHandle socket, short events, DnsDeadline deadline, const CancelSignal& cancel)
{
    if (cancel.Requested()) {
        return false;
    }
    const int stopFd = cancel.Descriptor();
    if (stopFd == -1 && cancel.Token().stop_possible()) {
        return false;  // a stop could not end the wait
    }
    // The cancel descriptor sits in the second slot, and the count below leaves that slot out when
    // there is none.
    pollfd watched[2] = {{socket, events, 0}, {stopFd, POLLIN, 0}};
    const nfds_t count = stopFd == -1 ? 1 : 2;
    for (;;) {
        // Recomputed on each pass, so an interrupted poll does not restart the full wait. Rounding
        // up matters: with 0.4 ms left, truncation would give 0 and report expiry too early,
        // whereas ceil polls for 1 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int ready = poll(watched, count, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the time ran out. A raised stop wins even when the socket became ready in the
        // same poll.
        if (ready <= 0 || (count == 2 && watched[1].revents != 0)) {
            return false;
        }
        // Error and hang-up events count as ready too, so the caller's next socket call picks up
        // the actual error.
        return watched[0].revents != 0;
    }
}

// Makes the socket non-blocking first, since a blocking connect could outlast the deadline and
// ignore a cancel. The socket stays non-blocking afterwards.
bool ConnectWithin(SocketHandle socket, const Endpoint& server, DnsDeadline deadline,
                   const CancelSignal& cancel)
{
    const int flags = fcntl(socket, F_GETFL);
    if (flags == -1 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) == -1) {
        return false;
    }
    if (ConnectSocket(socket, server)) {
        return true;
    }
    if (errno != EINPROGRESS || !WaitFor(socket, POLLOUT, deadline, cancel)) {
        return false;
    }
    // Writability only says that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // outcome, 0 for a made connection.
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool SendAll(SocketHandle socket, std::span<const std::uint8_t> bytes, DnsDeadline deadline,
             const CancelSignal& cancel)
{
    while (!bytes.empty()) {
        if (!WaitFor(socket, POLLOUT, deadline, cancel)) {
            return false;
        }
        ssize_t count = 0;
        if (!SendBytes(count, socket, bytes.data(), bytes.size(), MSG_DONTWAIT)) {
            // Readiness can be gone by the time of the call, so these errors lead back to WaitFor,
            // where the deadline still applies.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return false;
        }
        // A stream socket may take only part of the data; the rest goes out on the next pass.
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return true;
}

// Fills `into` completely or fails, since TCP may deliver a reply in pieces. It asks for no more
// than the space left, and an empty span succeeds without waiting.
bool ReceiveExactly(SocketHandle socket, std::span<std::uint8_t> into, DnsDeadline deadline,
                    const CancelSignal& cancel)
{
    while (!into.empty()) {
        if (!WaitFor(socket, POLLIN, deadline, cancel)) {
            return false;
        }
        ssize_t count = 0;
        if (!ReceiveBytes(count, socket, into.data(), into.size(), MSG_DONTWAIT)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return false;
        }
        if (count == 0) {
            return false;  // closed before the whole reply came
        }
        into = into.subspan(static_cast<std::size_t>(count));
    }
    return true;
}

}  // namespace

std::optional<DnsMessage> AskOverUdp(const Endpoint& server, std::span<const std::uint8_t> query,
                                     const DnsReplyFilter& accepts, DnsDeadline deadline,
                                     const CancelSignal& cancel)
{
    ScopedSocket socket;
    // connect() binds the socket to a port the kernel draws at random, and
    // from then on the kernel drops datagrams from any other peer.
    if (!CreateSocket(socket.handle, server.Family(), SOCK_DGRAM, 0) || !ConnectSocket(socket.handle, server)) {
        return std::nullopt;
    }
    ssize_t count = 0;
    if (!SendBytes(count, socket.handle, query.data(), query.size(), 0) ||
        static_cast<std::size_t>(count) != query.size()) {
        return std::nullopt;
    }
    DnsBuffer buffer{};
    for (;;) {
        // The same deadline serves each pass, so a stream of stray datagrams cannot prolong the
        // wait.
        if (!WaitFor(socket.handle, POLLIN, deadline, cancel)) {
            return std::nullopt;
        }
        Endpoint from;
        ssize_t got = 0;
        if (!ReceiveBytesFrom(got, socket.handle, buffer.data(), buffer.size(), MSG_DONTWAIT, from)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return std::nullopt;  // ECONNREFUSED: nobody serves DNS there
        }
        const std::span<const std::uint8_t> reply(buffer.data(), static_cast<std::size_t>(got));
        if (from == server && accepts(reply)) {
            return DnsMessage(reply.begin(), reply.end());
        }
    }
}

std::optional<DnsMessage> AskOverTcp(const Endpoint& server, std::span<const std::uint8_t> query,
                                     const DnsReplyFilter& accepts, DnsDeadline deadline,
                                     const CancelSignal& cancel)
{
    ScopedSocket socket;
    // The size is checked before anything is sent because the prefix has only 16 bits; a longer
    // query would be announced with a wrapped length.
    if (query.size() > UINT16_MAX || !CreateSocket(socket.handle, server.Family(), SOCK_STREAM, 0) ||
        !ConnectWithin(socket.handle, server, deadline, cancel)) {
        return std::nullopt;
    }
    // The high byte goes first: a 300-byte query gets the prefix 1, 44. Prefix and query share one
    // buffer and so are sent together.
    DnsMessage framed = {static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    std::uint8_t prefix[kTcpLengthPrefix] = {};
    if (!SendAll(socket.handle, framed, deadline, cancel) ||
        !ReceiveExactly(socket.handle, prefix, deadline, cancel)) {
        return std::nullopt;
    }
    // Two bytes can announce at most 65535, which bounds this allocation. A prefix of 0 yields an
    // empty reply that goes straight to the filter.
    DnsMessage reply(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    if (!ReceiveExactly(socket.handle, reply, deadline, cancel) || !accepts(reply)) {
        return std::nullopt;
    }
    return reply;
}

}  // namespace mailagent
