// Where the name server for delivery by MX comes from when no SMTP server is
// configured: the system's resolver configuration.
#pragma once

#include <string>

namespace mailagent {

// The address of the first `nameserver` line of `resolvConfPath` that names
// an IPv4 address, as written there; "127.0.0.1" when there is none or the
// file cannot be read. Lines naming IPv6 addresses are passed over, because
// the lookup speaks IPv4 only.
std::string SystemNameServer(const std::string& resolvConfPath = "/etc/resolv.conf");

}  // namespace mailagent
