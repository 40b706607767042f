// Delivery by MX: which servers receive mail for the recipients' domain, asked
// from a name server with one UDP datagram out and one in (RFC 1035), ordered
// by preference (RFC 5321 5.1), with the domain's own address when it has no
// MX record and no server at all for a null MX (RFC 7505).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Socket.h"

namespace mailagent {

inline constexpr std::uint16_t kDnsPort = 53;
// The reply is waited for once; a name server that has not answered by then
// will not, and the delivery is tried again later as a whole.
inline constexpr std::chrono::seconds kDnsReplyTimeLimit{5};

// What a reply says about where the domain's mail goes.
struct MxPlan {
    enum class Kind {
        kFailed,      // no usable reply: too short, or a response code other than 0
        kOwnAddress,  // a complete reply without any MX record: the domain itself
        kExchanges,   // the exchanges below, possibly none (a null MX, or nothing readable)
    };
    Kind kind = Kind::kFailed;
    // Non-empty exchange names, lowest preference first; equal preferences
    // keep reply order, and a name listed twice stays twice.
    std::vector<std::string> exchanges;
};

// Judges a received reply (see MxPlan). Never reads outside `reply`.
MxPlan PlanMailExchangers(std::span<const std::uint8_t> reply);

// Fills `endpoints` (cleared first) with the mail exchangers of `domain`,
// each with `portNetworkOrder`, asked from `nameServer` (a dotted IPv4
// address, used as it is, or a host name). When the name server cannot be
// resolved, no query is sent and the domain's own address is the one
// endpoint. False, with `endpoints` empty, when the domain is empty or breaks
// the limits of RFC 1035, when neither name server nor domain resolves, when
// no socket, send or reply within kDnsReplyTimeLimit is possible, when a stop
// is requested through `cancel` while waiting, and for a reply judged kFailed.
bool FindMailExchangers(const std::string& nameServer, const std::string& domain,
                        std::uint16_t portNetworkOrder, std::vector<ServerEndpoint>& endpoints,
                        std::stop_token cancel = {});

// Tests only: the port the name server is asked on, so that a test's own
// server can listen on an unprivileged one. Not a setting.
void SetDnsPortForTesting(std::uint16_t port);

}  // namespace mailagent
