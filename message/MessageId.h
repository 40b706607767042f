// The Message-ID of a composed message (RFC 5322 section 3.6.4).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace mailagent {

// A fresh "<LOCAL@DOMAIN>": LOCAL is the time `now` and 128 bits from the
// kernel's random generator, so ids from different processes, restarts and
// machines do not meet. DOMAIN is the domain of `senderAddress` when it is a
// valid dot-atom, else this host's fully qualified name (its name when that
// holds a dot, else the longer form /etc/hosts gives it, read once per
// process; no name server is asked), else its bare name, else
// "localhost.localdomain". Never fails and never waits.
std::string NewMessageId(std::string_view senderAddress, std::time_t now);

// This host's fully qualified name, as NewMessageId finds it (its name when
// that holds a dot, else the longer form /etc/hosts gives it); empty when it
// has none. Read once per process; never waits.
const std::string& QualifiedHostName();

// "Message-ID: " `id` CRLF, folded after the colon when too long for a line.
std::string MessageIdLine(std::string_view id);

// Whether `text` may stand as the right side of a Message-ID or as the
// domain of one: dot-separated runs of RFC 5322 atom characters.
bool IsDotAtom(std::string_view text);

}  // namespace mailagent
