// The header fields that name blind recipients, Bcc and Resent-Bcc: never
// sent. A prebuilt text loses them when it is accepted and again at each
// attempt, since a queue row written by another program or an older version
// may still hold them.
#pragma once

#include <string>
#include <string_view>

namespace mailagent {

// Whether the header of `text` (up to its first empty line) holds one.
bool HasBlindField(std::string_view text);

// `text` without them, continuation lines included; every other byte as it was.
std::string WithoutBlindFields(std::string_view text);

}  // namespace mailagent
