// Addresses as the host writes them: "Name <address>", "<address> Name" or a
// bare address.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace mailagent {

// (display name, address) of "Name <address>", "<address> Name" or a bare
// address; both empty for an unbalanced text. The setters that take such a
// text drop its control bytes first (WithoutControlBytes), as they do for
// the subject and attachment file names.
std::pair<std::string, std::string> ParseAddress(std::string_view text);
// The text after the first '@', or empty.
std::string ExtractDomain(std::string_view address);

}  // namespace mailagent
