#include "NameServer.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "Endpoint.h"
#include "Resolver.h"

namespace mailagent {

namespace {

constexpr const char* kFallbackNameServer = "127.0.0.1";

bool IsUsableAddress(const std::string& text)
{
    const std::optional<Endpoint> address = Endpoint::FromLiteral(text, 0);
    return address && IsEnabledFamily(address->Family());
}

// The address of a "nameserver ADDRESS" line, or empty for any other line
// (comments start with '#' or ';', as resolv.conf(5) says).
std::string NameServerOfLine(const std::string& line)
{
    std::istringstream words(line);
    std::string keyword;
    std::string address;
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) {
        return {};
    }
    return address;
}

}  // namespace

std::string SystemNameServer(const std::string& resolvConfPath)
{
    std::ifstream file(resolvConfPath);
    std::string line;
    while (std::getline(file, line)) {
        const std::string address = NameServerOfLine(line);
        if (!address.empty() && IsUsableAddress(address)) {
            return address;
        }
    }
    return kFallbackNameServer;
}

}  // namespace mailagent
