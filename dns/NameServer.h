// Where the name server for delivery by MX comes from when no SMTP server is
// configured: the system's resolver configuration.
#pragma once

#include <string>

namespace mailagent {

// The address of the first `nameserver` line of `resolvConfPath` that names
// an address of an enabled family (Resolver.h), as written there;
// "127.0.0.1" when there is none or the file cannot be read. Lines naming
// addresses of another family are passed over.
std::string SystemNameServer(const std::string& resolvConfPath = "/etc/resolv.conf");

}  // namespace mailagent
