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

// RFC 5322 field names compare without regard to letter case.
bool SameFieldName(std::string_view a, std::string_view b);

// Reads the header of `message` (a line ends at CR LF, LF or a bare CR, and
// its end is not counted) and checks every line's length, the body's too.
MessageHeader ReadMessageHeader(std::string_view message);

struct AddressList {
    std::vector<std::string> addresses;  // as they go into the envelope
    std::string error;                   // empty when every element was an address; then no addresses
};

// The addresses of an RFC 5322 address list ("Ann <ann@example.org>, bob@x,
// team: c@y, d@z;"), without names, comments or groups' names, in order,
// each as it goes into the envelope (a quoted local part kept quoted).
// Empty elements are skipped; an element that holds no address (a name
// alone, "<>", an unclosed quote or bracket) is an error naming it.
AddressList ReadAddressList(std::string_view list);

// `text` as an error message can show it: control bytes as '?', the first
// 60 octets and "..." after them.
std::string Shown(std::string_view text);

}  // namespace mailagent::host
