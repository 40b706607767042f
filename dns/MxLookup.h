// Delivery by MX: which servers receive mail for a recipient domain, asked
// from a name server in one UDP datagram (RFC 1035) and, when the answer is
// truncated, once more over TCP (RFC 7766); ordered by preference (RFC 5321
// 5.1), each with every address it has, with the domain's own addresses when
// it has no MX record, and no server at all for a null MX (RFC 7505).
//
// Forged answers (RFC 5452): every query has a random identifier and leaves
// from a random port; only a datagram from the name server's address and
// port carrying the same identifier and question is taken, and of it only
// the answer section's MX records owned by the domain asked, or by the end
// of the CNAME chain the answer leads from it along. Anything else is dropped
// and the wait goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "DnsReply.h"
#include "Endpoint.h"

namespace mailagent {

inline constexpr std::uint16_t kDnsPort = 53;
// The whole lookup, UDP and TCP together, ends by then; a name server that has
// not answered will not, and the delivery is tried again later as a whole.
inline constexpr std::chrono::seconds kDnsReplyTimeLimit{5};

// What a reply says about where the domain's mail goes.
struct MxPlan {
    enum class Kind {
        kFailed,      // no usable reply: too short, or a response code other than 0
        kOwnAddress,  // a complete, untruncated answer without an MX record of the domain: the domain itself
        kNullMx,      // the domain's one MX record names the root: it accepts no mail (RFC 7505)
        kExchanges,   // the exchanges below, possibly none (nothing readable)
    };
    Kind kind = Kind::kFailed;
    // Non-empty exchange names, lowest preference first; equal preferences
    // keep reply order, and a name listed twice stays twice.
    std::vector<std::string> exchanges;
};

// Judges the reply to the query for `domain` (see MxPlan); whether it answers
// that query at all is AnswersMxQuery's to say. Never reads outside `reply`.
MxPlan PlanMailExchangers(const DnsReply& reply, std::string_view domain);
MxPlan PlanMailExchangers(std::span<const std::uint8_t> reply, std::string_view domain);

// One mail exchanger and every address it has, in the order they are tried.
struct Exchanger {
    std::string name;
    std::vector<Endpoint> addresses;  // empty when the name does not resolve
};

// Where a domain's mail goes.
struct MailRoute {
    enum class Kind {
        kFailed,      // nothing ascertained; worth asking again later
        kNullMx,      // the domain accepts no mail, for good (RFC 7505)
        kExchangers,  // the exchangers below
    };
    Kind kind = Kind::kFailed;
    // Lowest preference first; for a domain without MX records, the domain
    // itself with its own addresses (RFC 5321 5.1).
    std::vector<Exchanger> exchangers;

    // Every address of every exchanger, in the order they are tried (as
    // Postfix's smtp_connect_inet does).
    std::vector<Endpoint> Endpoints() const;
};

// The route of `domain`'s mail, each address at `port`, asked from
// `nameServer` (a numeric address, used as it is, or a host name). When the
// name server cannot be resolved, no query is sent and the domain's own
// addresses are the route. kFailed when the domain is empty or breaks the
// limits of RFC 1035, when neither name server nor domain resolves, when no
// random identifier, socket, send or answer within kDnsReplyTimeLimit is
// possible, when a truncated answer cannot be had whole over TCP, when a stop
// is requested through `cancel` while waiting, and for a reply judged kFailed.
// A domain in U-labels is asked by its A-labels (DomainName.h); one IDNA2008
// refuses is kFailed too.
// An exchanger whose name does not resolve stays in the route without
// addresses.
MailRoute LookUpMailRoute(const std::string& nameServer, const std::string& domain, std::uint16_t port,
                          std::stop_token cancel = {});

// Tests only: the port the name server is asked on, so that a test's own
// server can listen on an unprivileged one. Not a setting.
void SetDnsPortForTesting(std::uint16_t port);

}  // namespace mailagent
