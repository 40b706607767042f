#include "Resolver.h"

#include <netdb.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "DomainName.h"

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

// RFC 5321 4.1.3: "[192.0.2.1]" and "[IPv6:2001:db8::1]"; a bare IPv6
// literal in brackets, as URLs write it, is taken too.
constexpr std::string_view kIpv6Tag = "IPv6:";

bool IsBracketed(const std::string& host)
{
    return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

// The address inside the brackets; nullopt unless it is one, of the family
// the tag (if any) says.
std::optional<Endpoint> BracketedLiteral(const std::string& host, std::uint16_t port)
{
    std::string inner = host.substr(1, host.size() - 2);
    const bool tagged = inner.compare(0, kIpv6Tag.size(), kIpv6Tag) == 0;
    if (tagged) {
        inner.erase(0, kIpv6Tag.size());
    }
    std::optional<Endpoint> literal = Endpoint::FromLiteral(inner, port);
    if (literal && tagged && literal->Family() != AF_INET6) {
        return std::nullopt;
    }
    return literal;
}

void AppendOnce(std::vector<Endpoint>& endpoints, const Endpoint& endpoint)
{
    if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
        endpoints.push_back(endpoint);
    }
}

}  // namespace

std::vector<Endpoint> InterleaveFamilies(const std::vector<Endpoint>& endpoints)
{
    std::vector<Endpoint> ipv6;
    std::vector<Endpoint> others;
    for (const Endpoint& endpoint : endpoints) {
        (endpoint.Family() == AF_INET6 ? ipv6 : others).push_back(endpoint);
    }
    std::vector<Endpoint> ordered;
    ordered.reserve(endpoints.size());
    for (std::size_t i = 0; i < std::max(ipv6.size(), others.size()); ++i) {
        if (i < ipv6.size()) {
            ordered.push_back(ipv6[i]);
        }
        if (i < others.size()) {
            ordered.push_back(others[i]);
        }
    }
    return ordered;
}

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
    const bool bracketed = IsBracketed(host);
    const std::optional<Endpoint> literal =
        bracketed ? BracketedLiteral(host, port) : Endpoint::FromLiteral(host, port);
    if (bracketed && !literal) {
        return Fail(reason, "brackets around no address literal");
    }
    if (literal) {
        if (!IsEnabledFamily(literal->Family())) {
            return Fail(reason, "an address of a family not enabled");
        }
        return {*literal};
    }
    // getaddrinfo's own AI_IDN follows the locale, which a host may not set.
    const std::optional<std::string> lookupForm = LookupForm(host);
    if (!lookupForm) {
        return Fail(reason, "a name IDNA2008 does not allow");
    }
    addrinfo hints{};
    hints.ai_family = kResolvedFamily;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(lookupForm->c_str(), nullptr, &hints, &found);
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
    return InterleaveFamilies(endpoints);
}

}  // namespace mailagent
