// Host names to addresses: every address of a name, in the order to try them
// (the system resolver's RFC 6724 order, the families then interleaved IPv6
// first as RFC 8305 4 asks), so that a caller can try or race each in turn.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Endpoint.h"

namespace mailagent {

// The address family names resolve to and literals are taken in: both.
inline constexpr int kResolvedFamily = AF_UNSPEC;

// Whether an endpoint of `family` is one this program connects to.
bool IsEnabledFamily(int family);

// `endpoints` with the families interleaved, IPv6 first: v6, v4, v6, v4,
// each family keeping its own order, the longer one's rest at the end
// (RFC 8305 4, a first address family count of one).
std::vector<Endpoint> InterleaveFamilies(const std::vector<Endpoint>& endpoints);

// Every address of `host` at `port`, in order, without repeats. A numeric
// address is taken as it is, with no look-up (a reverse one could only
// fail), also in brackets as an address literal is written ("[::1]",
// "[IPv6:::1]", "[192.0.2.1]"); brackets around anything else are no name.
// A name in international form (U-labels) is looked up by its A-labels. Empty for an empty name, one holding a NUL (it would be cut short
// and resolve another name), a literal or name of no enabled family, and a
// name that does not resolve; then `reason`, when given, says why for
// people. Thread-safe (getaddrinfo).
std::vector<Endpoint> ResolveAddresses(const std::string& host, std::uint16_t port, std::string* reason = nullptr);

}  // namespace mailagent
