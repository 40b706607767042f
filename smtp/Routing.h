// Where each recipient's mail goes: the recipients grouped by the servers
// that take it (all of them for the relay, one group per domain with MX
// delivery), and for a group the endpoints to try, in order: every address
// of the relay, or every address of every exchanger by preference (as
// Postfix's smtp_connect_inet does). A domain with a null MX (RFC 7505)
// refuses its recipients for good before any connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "DeliveryOutcome.h"
#include "Endpoint.h"

namespace mailagent {

// Recipients (indices into the outcome) that go to the same servers.
struct RecipientGroup {
    std::string domain;  // lower case; empty for the relay
    std::vector<std::size_t> members;
};

// One group for the relay; with MX delivery one per domain, in the order the
// domains first appear.
std::vector<RecipientGroup> GroupRecipients(const std::vector<RecipientOutcome>& recipients,
                                            bool byDomain);

// The members still pending, in order.
std::vector<std::size_t> StillPending(const DeliveryOutcome& outcome,
                                      const std::vector<std::size_t>& members);

// What the routing reads of the settings.
struct RouteSettings {
    std::string_view server;  // the relay, or with MX delivery the name server
    std::uint16_t port = 0;   // host byte order, on every endpoint
    bool useMxLookup = false;
};

// The relay's addresses; none, with the failure noted in `outcome`, when
// its name does not resolve.
std::vector<Endpoint> RelayEndpoints(const RouteSettings& settings, DeliveryOutcome& outcome);

// The endpoints to try for `group`; none, with the failure noted in
// `outcome` (and, for a null MX, the members refused for good), when there
// is nowhere to go.
std::vector<Endpoint> EndpointsFor(const RouteSettings& settings, const RecipientGroup& group,
                                   DeliveryOutcome& outcome, std::stop_token cancel);

}  // namespace mailagent
