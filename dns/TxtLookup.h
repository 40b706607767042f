// The TXT records of one name (RFC 1035 3.3.14), asked as the MX lookup asks:
// a random identifier from a random port, only the answer to this very
// question taken, TCP when the UDP answer is truncated, all within
// kDnsReplyTimeLimit. What a receiver looks up for a sender: the DKIM key
// record, SPF, DMARC.
#pragma once

#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Endpoint.h"

namespace mailagent {

struct TxtAnswer {
    enum class Kind {
        kFailed,    // no usable answer: nothing sent, none in time, a server failure
        kNoRecord,  // the name does not exist (NXDOMAIN), or has no TXT record
        kRecords,   // the records below
    };
    Kind kind = Kind::kFailed;
    // Each record's strings joined, as RFC 6376 3.6.2.2 and RFC 7208 3.3 read
    // them; in reply order, bytes as received.
    std::vector<std::string> records;
};

// Reads the TXT records owned by `name`, or by the end of the CNAME chain
// that leads from it, out of `reply`, which must answer the query
// `identifier` for `name`'s TXT records. Never reads outside the reply.
TxtAnswer ReadTxtAnswer(std::span<const std::uint8_t> reply, std::uint16_t identifier, std::string_view name);

// Asks `nameServer` (an address, or a name resolved first) on `port`.
TxtAnswer LookUpTxt(const std::string& nameServer, std::uint16_t port, const std::string& name,
                    std::stop_token cancel = {});

}  // namespace mailagent
