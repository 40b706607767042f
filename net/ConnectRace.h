// Happy Eyeballs (RFC 8305): connecting to the first of several addresses
// that answers, without waiting out one that never does. The attempts start
// in the order given (the resolver's, families already interleaved IPv6
// first), each a fixed delay after the one before while that one is still
// pending, at once when it fails; the first to connect wins and the others
// are closed. One deadline bounds the whole race.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Endpoint.h"
#include "TcpConnection.h"

namespace mailagent {

// RFC 8305 5: the recommended Connection Attempt Delay.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

struct ConnectAttempt {
    enum class End {
        kConnected,
        kFailed,     // refused, unreachable, no socket, timed out or cancelled: see reason
        kAbandoned,  // still pending when another connected; closed untried
    };
    std::size_t index = 0;  // of the endpoint, in the list given
    // When it started, from the start of the race.
    std::chrono::steady_clock::duration startedAfter{};
    End end = End::kFailed;
    std::string reason;    // for kFailed: the system's reason, "timed out" or "cancelled"
    bool noSocket = false;  // kFailed before any packet: no socket could be made
};

struct RaceResult {
    // The index of the endpoint that connected; nullopt when none did.
    std::optional<std::size_t> winner;
    // Every attempt started, in the order started. An endpoint missing here
    // was never tried (the deadline or a stop came first).
    std::vector<ConnectAttempt> attempts;
};

// Races `endpoints` and hands the winner's socket (non-blocking, TCP_NODELAY)
// to `connection`; `connection`'s cancel signal stops the race, failing the
// attempts then pending with "cancelled". At `deadline` those pending fail
// with "timed out".
RaceResult ConnectRace(TcpConnection& connection, std::span<const Endpoint> endpoints, Deadline deadline,
                       std::chrono::milliseconds attemptDelay = kConnectionAttemptDelay);

}  // namespace mailagent
