// Host names to addresses: every address of a name, in the order the system's
// resolver gives them (RFC 6724), so that a caller can try each in turn.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Endpoint.h"

namespace mailagent {

// The address family names resolve to and literals are taken in. IPv4 only
// for now; AF_UNSPEC here lets IPv6 in everywhere at once.
inline constexpr int kResolvedFamily = AF_INET;

// Whether an endpoint of `family` is one this program connects to.
bool IsEnabledFamily(int family);

// Every address of `host` at `port`, in order, without repeats. A numeric
// address is taken as it is, with no look-up (a reverse one could only
// fail). Empty for an empty name, one holding a NUL (it would be cut short
// and resolve another name), a literal or name of no enabled family, and a
// name that does not resolve; then `reason`, when given, says why for
// people. Thread-safe (getaddrinfo).
std::vector<Endpoint> ResolveAddresses(const std::string& host, std::uint16_t port, std::string* reason = nullptr);

}  // namespace mailagent
