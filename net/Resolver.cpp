#include "Resolver.h"

#include <netdb.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace mailagent {

namespace {

struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::vector<Endpoint> Fail(std::string* reason, const char* why)
{
    if (reason != nullptr) {
        *reason = why;
    }
    return {};
}

void AppendOnce(std::vector<Endpoint>& endpoints, const Endpoint& endpoint)
{
    if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
        endpoints.push_back(endpoint);
    }
}

}  // namespace

bool IsEnabledFamily(int family)
{
    return kResolvedFamily == AF_UNSPEC ? (family == AF_INET || family == AF_INET6) : family == kResolvedFamily;
}

std::vector<Endpoint> ResolveAddresses(const std::string& host, std::uint16_t port, std::string* reason)
{
    if (host.empty()) {
        return Fail(reason, "no name");
    }
    if (host.find('\0') != std::string::npos) {
        return Fail(reason, "a NUL byte in the name");
    }
    if (const std::optional<Endpoint> literal = Endpoint::FromLiteral(host, port)) {
        if (!IsEnabledFamily(literal->Family())) {
            return Fail(reason, "an address of a family not enabled");
        }
        return {*literal};
    }
    addrinfo hints{};
    hints.ai_family = kResolvedFamily;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const std::unique_ptr<addrinfo, AddressListFree> list(found);
    if (error != 0) {
        return Fail(reason, gai_strerror(error));
    }
    std::vector<Endpoint> endpoints;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        const std::optional<Endpoint> endpoint = Endpoint::FromSocketAddress(entry->ai_addr, entry->ai_addrlen);
        if (endpoint && IsEnabledFamily(endpoint->Family())) {
            AppendOnce(endpoints, endpoint->WithPort(port));
        }
    }
    if (endpoints.empty()) {
        return Fail(reason, "no address");
    }
    return endpoints;
}

}  // namespace mailagent
