#include "Routing.h"

#include <algorithm>
#include <cctype>

#include "Address.h"
#include "Judge.h"
#include "MxLookup.h"
#include "Resolver.h"
#include "SmtpReply.h"

namespace mailagent {

namespace {

std::string LowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// RFC 7505 4.1: a domain with a null MX accepts no mail; asking again cannot help.
void RefuseForGood(DeliveryOutcome& outcome, const std::vector<std::size_t>& members)
{
    const std::string text = OutcomeText(outcome);
    for (const std::size_t i : members) {
        outcome.recipients[i].fate = RecipientFate::Refused;
        outcome.recipients[i].code = kNullMxCode;
        outcome.recipients[i].text = text;
    }
}

}  // namespace

std::vector<RecipientGroup> GroupRecipients(const std::vector<RecipientOutcome>& recipients,
                                            bool byDomain)
{
    std::vector<RecipientGroup> groups;
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        const std::string domain = byDomain ? LowerCase(ExtractDomain(recipients[i].address)) : "";
        auto found = std::find_if(groups.begin(), groups.end(),
                                  [&](const RecipientGroup& group) { return group.domain == domain; });
        if (found == groups.end()) {
            groups.push_back({domain, {}});
            found = groups.end() - 1;
        }
        found->members.push_back(i);
    }
    return groups;
}

std::vector<std::size_t> StillPending(const DeliveryOutcome& outcome,
                                      const std::vector<std::size_t>& members)
{
    std::vector<std::size_t> pending;
    for (const std::size_t i : members) {
        if (outcome.recipients[i].fate == RecipientFate::Pending) {
            pending.push_back(i);
        }
    }
    return pending;
}

std::vector<Endpoint> RelayEndpoints(const RouteSettings& settings, DeliveryOutcome& outcome)
{
    std::string reason;
    const std::string server(settings.server);
    std::vector<Endpoint> endpoints = ResolveAddresses(server, settings.port, &reason);
    if (endpoints.empty()) {
        NoteFailure(outcome, Stage::Connect, LocalCause::ServerUnresolved,
                    "cannot resolve " + Printable(server) + ": " + reason);
    }
    return endpoints;
}

std::vector<Endpoint> EndpointsFor(const RouteSettings& settings, const RecipientGroup& group,
                                   DeliveryOutcome& outcome, std::stop_token cancel)
{
    if (!settings.useMxLookup) {
        return RelayEndpoints(settings, outcome);
    }
    const MailRoute route =
        LookUpMailRoute(std::string(settings.server), group.domain, settings.port, std::move(cancel));
    if (route.kind == MailRoute::Kind::kNullMx) {
        NoteFailure(outcome, Stage::Connect, LocalCause::NullMx, Printable(group.domain));
        RefuseForGood(outcome, group.members);
        return {};
    }
    std::vector<Endpoint> endpoints = route.Endpoints();
    if (endpoints.empty()) {
        NoteFailure(outcome, Stage::Connect, LocalCause::NoMailExchangers, Printable(group.domain));
    }
    return endpoints;
}

}  // namespace mailagent
