#include "DomainName.h"

#include <idn2.h>

#include <algorithm>
#include <memory>

namespace mailagent {

namespace {

struct IdnFree {
    void operator()(char* text) const { idn2_free(text); }
};

bool IsAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<std::string> LookupForm(std::string_view domain)
{
    if (domain.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (IsAscii(domain)) {
        return std::string(domain);
    }
    const std::string input(domain);
    char* converted = nullptr;
    const int result = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    const std::unique_ptr<char, IdnFree> owned(converted);
    if (result != IDN2_OK || converted == nullptr) {
        return std::nullopt;
    }
    return std::string(converted);
}

}  // namespace mailagent
