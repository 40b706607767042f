#include "NameServer.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace mailagent {

namespace {

constexpr const char* kFallbackNameServer = "127.0.0.1";

bool IsDottedIPv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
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
        if (!address.empty() && IsDottedIPv4(address)) {
            return address;
        }
    }
    return kFallbackNameServer;
}

}  // namespace mailagent
