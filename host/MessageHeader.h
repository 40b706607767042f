// The header of a whole message as `mailhost sendmail` reads it: its fields,
// unfolded, and the addresses of an address list. Refuses what the agent
// would refuse (a line over 998 octets, a header line that is no field), so
// that such a message is turned away before it reaches the queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent::host {

// RFC 5322 section 2.1.1: at most 998 octets before a line's end.
inline constexpr std::size_t kMaxMessageLineOctets = 998;

struct HeaderField {
    std::string name;   // as written
    std::string value;  // after the colon, continuation lines joined, line ends removed
};

struct MessageHeader {
    std::vector<HeaderField> fields;
    std::string error;  // empty when the message can be sent

    // The values of every field named `name`, compared case-insensitively.
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const { return !Values(name).empty(); }
};

// Reads the header of `message` (a line ends at CR LF, LF or a bare CR, and
// its end is not counted) and checks every line's length, the body's too.
MessageHeader ReadMessageHeader(std::string_view message);

// The addresses of an RFC 5322 address list ("Ann <ann@example.org>, bob@x,
// team: c@y, d@z;"), without names, comments or groups' names, in order.
// Empty elements are skipped.
std::vector<std::string> AddressesOf(std::string_view list);

}  // namespace mailagent::host
