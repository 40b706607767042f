// International domain names (IDNA2008, RFC 5891): a domain written with
// U-labels ("bücher.example") is asked of DNS by its A-labels
// ("xn--bcher-kva.example"), converted by libidn2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailagent {

// `domain` as DNS asks for it: unchanged when all ASCII (its case kept),
// else its A-label form (UTS #46 non-transitional mapping, so "Bücher" and
// "bücher" are one name). Nullopt for a domain IDNA2008 refuses (a
// disallowed code point, bad UTF-8) or a byte NUL.
std::optional<std::string> LookupForm(std::string_view domain);

}  // namespace mailagent
