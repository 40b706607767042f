// Judging the name server's answer: which exchanges it names for the domain
// asked, in the order they are tried.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MxLookup.h"

namespace mailagent {

namespace {

// Resolvers give up on longer CNAME chains too; it also bounds the work.
constexpr int kMaxAliasJumps = 16;

// The name whose MX records answer for `domain`: itself, or the end of the
// CNAME chain the answer section leads from it along (RFC 5321 5.1).
// Nullopt for a chain that does not end, which answers nothing.
std::optional<std::string> CanonicalName(const DnsReply& reply, std::string_view domain)
{
    std::string name(domain);
    for (int jump = 0; jump <= kMaxAliasJumps; ++jump) {
        const auto alias = std::find_if(reply.aliases.begin(), reply.aliases.end(),
                                        [&](const CnameRecord& record) { return SameDomainName(record.owner, name); });
        if (alias == reply.aliases.end()) {
            return name;
        }
        name = alias->target;
    }
    return std::nullopt;
}

}  // namespace

MxPlan PlanMailExchangers(const DnsReply& reply, std::string_view domain)
{
    MxPlan plan;
    if (reply.responseCode != 0) {
        return plan;
    }
    const std::optional<std::string> owner = CanonicalName(reply, domain);
    if (!owner) {
        return plan;
    }
    std::vector<MxRecord> records;
    for (const MxRecord& record : reply.mailExchangers) {
        if (SameDomainName(record.owner, *owner)) {
            records.push_back(record);
        }
    }
    // RFC 5321 5.1: a domain without MX records receives mail at its own
    // address. A reply cut short has not shown that, so it ascertains nothing.
    if (records.empty() && reply.readToEnd && !reply.truncated) {
        plan.kind = MxPlan::Kind::kOwnAddress;
        return plan;
    }
    // RFC 7505 3: a null MX is the domain's only MX record, which a reply cut
    // short cannot show. A root exchange beside others is dropped below like
    // any unusable one.
    if (records.size() == 1 && records.front().exchange.empty() && reply.readToEnd && !reply.truncated) {
        plan.kind = MxPlan::Kind::kNullMx;
        return plan;
    }
    plan.kind = MxPlan::Kind::kExchanges;
    std::stable_sort(records.begin(), records.end(),
                     [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    // An empty exchange is the root, where no mail can go.
    for (MxRecord& record : records) {
        if (!record.exchange.empty()) {
            plan.exchanges.push_back(std::move(record.exchange));
        }
    }
    return plan;
}

MxPlan PlanMailExchangers(std::span<const std::uint8_t> reply, std::string_view domain)
{
    const std::optional<DnsReply> read = ReadDnsReply(reply);
    return read ? PlanMailExchangers(*read, domain) : MxPlan{};
}

}  // namespace mailagent
