// The providers' known refusals of a login, explained in plain words: the
// reply code and the enhanced status code (RFC 3463) pick the row.
#pragma once

#include <string_view>

namespace mailagent {

// What the user should do about the refusal `code` / `reply`; empty when it
// is none of the known ones.
std::string_view LoginRefusalHint(int code, std::string_view reply);

}  // namespace mailagent
