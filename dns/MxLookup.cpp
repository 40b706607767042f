#include "MxLookup.h"

#include <arpa/inet.h>

#include <atomic>
#include <optional>
#include <utility>

#include "DnsExchange.h"
#include "DnsQuery.h"
#include "TcpConnection.h"

namespace mailagent {

namespace {

std::atomic<std::uint16_t> dnsPort{kDnsPort};

ServerEndpoint MakeEndpoint(in_addr address, std::uint16_t portNetworkOrder)
{
    ServerEndpoint endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = portNetworkOrder;
    endpoint.sin_addr = address;
    return endpoint;
}

bool AppendOwnAddress(const std::string& domain, std::uint16_t port, std::vector<ServerEndpoint>& endpoints)
{
    const std::optional<in_addr> address = ResolveIPv4(domain);
    if (!address) {
        return false;
    }
    endpoints.push_back(MakeEndpoint(*address, port));
    return true;
}

// Asks over UDP and, for a truncated answer, once more over TCP, all within
// kDnsReplyTimeLimit. Only the answer to this very query is taken (see
// AnswersMxQuery); a truncated one never stands in for the whole.
std::optional<DnsReply> AskForMailExchangers(in_addr nameServer, std::span<const std::uint8_t> query,
                                             std::uint16_t identifier, const std::string& domain,
                                             const std::stop_token& cancel)
{
    const DnsDeadline deadline = std::chrono::steady_clock::now() + kDnsReplyTimeLimit;
    const CancelSignal stop(cancel);
    const ServerEndpoint server = MakeEndpoint(nameServer, htons(dnsPort.load()));
    std::optional<DnsReply> answer;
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

bool FindMailExchangers(const std::string& nameServer, const std::string& domain, std::uint16_t portNetworkOrder,
                        std::vector<ServerEndpoint>& endpoints, std::stop_token cancel)
{
    endpoints.clear();
    if (!IsQueryableDomain(domain)) {
        return false;
    }
    const std::optional<in_addr> server = ResolveIPv4(nameServer);
    if (!server) {
        return AppendOwnAddress(domain, portNetworkOrder, endpoints);
    }
    const std::optional<std::uint16_t> identifier = RandomQueryIdentifier();
    if (!identifier) {
        return false;
    }
    DnsBuffer buffer{};
    const std::size_t queryLength = BuildMxQuery(domain, *identifier, buffer);
    const std::optional<DnsReply> reply = AskForMailExchangers(
        *server, std::span<const std::uint8_t>(buffer.data(), queryLength), *identifier, domain, cancel);
    if (!reply) {
        return false;
    }
    const MxPlan plan = PlanMailExchangers(*reply, domain);
    switch (plan.kind) {
    case MxPlan::Kind::kFailed:
        return false;
    case MxPlan::Kind::kOwnAddress:
        return AppendOwnAddress(domain, portNetworkOrder, endpoints);
    case MxPlan::Kind::kExchanges:
        break;
    }
    for (const std::string& exchange : plan.exchanges) {
        if (const std::optional<in_addr> address = ResolveIPv4(exchange)) {
            endpoints.push_back(MakeEndpoint(*address, portNetworkOrder));
        }
    }
    return true;
}

void SetDnsPortForTesting(std::uint16_t port)
{
    dnsPort.store(port);
}

}  // namespace mailagent
