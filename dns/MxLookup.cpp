/*
 * Finds where a domain's mail goes by asking a name server's first address for MX records and
 * resolving the exchanges it names. LookUpMailRoute converts the domain, resolves the name server,
 * draws an identifier and sends the query; PlanMailExchangers then judges the reply, and its plan
 * becomes the MailRoute. Only the query port outlives a call.
 */
#include "MxLookup.h"

#include <atomic>
#include <optional>
#include <utility>

#include "DnsExchange.h"
#include "DnsQuery.h"
#include "DomainName.h"
#include "Resolver.h"
#include "TcpConnection.h"

namespace mailagent {

namespace {

// Atomic, so a store during another thread's lookup is no data race. A lookup loads it once and
// keeps that port for both UDP and TCP.
std::atomic<std::uint16_t> dnsPort{kDnsPort};

MailRoute Failed()
{
    return {};
}

MailRoute Route(MailRoute::Kind kind, std::vector<Exchanger> exchangers = {})
{
    MailRoute route;
    route.kind = kind;
    route.exchangers = std::move(exchangers);
    return route;
}

// RFC 5321 5.1: a domain without MX records is its own exchanger; one that
// has no address either has nowhere to go.
MailRoute OwnAddressRoute(const std::string& domain, std::uint16_t port)
{
    std::vector<Endpoint> addresses = ResolveAddresses(domain, port);
    if (addresses.empty()) {
        return Failed();
    }
    return Route(MailRoute::Kind::kExchangers, {{domain, std::move(addresses)}});
}

MailRoute ExchangersRoute(const std::vector<std::string>& names, std::uint16_t port)
{
    // An empty list of names still gives kExchangers, so a caller can get a route of that kind
    // with nothing to try.
    std::vector<Exchanger> exchangers;
    exchangers.reserve(names.size());
    for (const std::string& name : names) {
        exchangers.push_back({name, ResolveAddresses(name, port)});
    }
    return Route(MailRoute::Kind::kExchangers, std::move(exchangers));
}

// Asks over UDP and, for a truncated answer, once more over TCP, all within
// kDnsReplyTimeLimit. Only the answer to this very query is taken (see
// AnswersMxQuery); a truncated one never stands in for the whole.
std::optional<DnsReply> AskForMailExchangers(const Endpoint& server, std::span<const std::uint8_t> query,
                                             std::uint16_t identifier, const std::string& domain,
                                             const std::stop_token& cancel)
{
    // Both transports share this one deadline: if UDP takes 3 of the 5 seconds, TCP has 2 left.
    // Resolving names happens outside it.
    const DnsDeadline deadline = std::chrono::steady_clock::now() + kDnsReplyTimeLimit;
    const CancelSignal stop(cancel);
    std::optional<DnsReply> answer;
    // The filter overwrites answer for each message it is given, rejected ones included, so answer
    // counts only once an exchange has succeeded. A TCP success replaces the truncated UDP reply
    // in it.
    const DnsReplyFilter accepts = [&](std::span<const std::uint8_t> message) {
        answer = ReadDnsReply(message);
        return answer && AnswersMxQuery(*answer, identifier, domain);
    };
    if (!AskOverUdp(server, query, accepts, deadline, stop)) {
        return std::nullopt;
    }
    if (answer->truncated && !AskOverTcp(server, query, accepts, deadline, stop)) {
        return std::nullopt;
    }
    return answer;
}

}  // namespace

std::vector<Endpoint> MailRoute::Endpoints() const
{
    std::vector<Endpoint> endpoints;
    for (const Exchanger& exchanger : exchangers) {
        // Exchangers with two, no and one address give three endpoints; an address shared by two
        // exchangers appears twice.
        endpoints.insert(endpoints.end(), exchanger.addresses.begin(), exchanger.addresses.end());
    }
    return endpoints;
}

MailRoute LookUpMailRoute(const std::string& nameServer, const std::string& recipientDomain, std::uint16_t port,
                          std::stop_token cancel)
{
    const std::optional<std::string> lookupForm = LookupForm(recipientDomain);
    if (!lookupForm || !IsQueryableDomain(*lookupForm)) {
        return Failed();
    }
    // The query, the check of the reply's question and the search for record owners must all use
    // this same form, or a genuine answer would not match.
    const std::string& domain = *lookupForm;
    // The name server's first address, as the system's resolver would ask it.
    const std::vector<Endpoint> servers = ResolveAddresses(nameServer, dnsPort.load());
    if (servers.empty()) {
        return OwnAddressRoute(domain, port);
    }
    const std::optional<std::uint16_t> identifier = RandomQueryIdentifier();
    if (!identifier) {
        return Failed();
    }
    DnsBuffer buffer{};
    const std::size_t queryLength = BuildMxQuery(domain, *identifier, buffer);
    const std::optional<DnsReply> reply = AskForMailExchangers(
        servers.front(), std::span<const std::uint8_t>(buffer.data(), queryLength), *identifier, domain, cancel);
    if (!reply) {
        return Failed();
    }
    const MxPlan plan = PlanMailExchangers(*reply, domain);
    switch (plan.kind) {
    case MxPlan::Kind::kFailed:
        return Failed();
    case MxPlan::Kind::kOwnAddress:
        return OwnAddressRoute(domain, port);
    case MxPlan::Kind::kNullMx:
        return Route(MailRoute::Kind::kNullMx);
    case MxPlan::Kind::kExchanges:
        break;
    }
    return ExchangersRoute(plan.exchanges, port);
}

void SetDnsPortForTesting(std::uint16_t port)
{
    dnsPort.store(port);
}

}  // namespace mailagent
