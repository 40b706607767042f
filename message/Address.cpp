#include "Address.h"

namespace mailagent {

namespace {

// "<address> Name": the name starts two bytes after '>' (the byte right after
// it separates, whatever it is) and loses one trailing space.
std::string NameAfterBracket(std::string_view text, std::size_t closing)
{
    constexpr std::size_t kSeparator = 1;
    if (text.size() - closing - 1 < 2) {
        return {};
    }
    std::string_view name = text.substr(closing + 1 + kSeparator);
    if (name.ends_with(' ')) {
        name.remove_suffix(1);
    }
    return std::string(name);
}

}  // namespace

std::pair<std::string, std::string> ParseAddress(std::string_view text)
{
    const std::size_t opening = text.find('<');
    const std::size_t closing = text.find('>');
    const bool hasOpening = opening != std::string_view::npos;
    const bool hasClosing = closing != std::string_view::npos;
    if (text.empty() || hasOpening != hasClosing) {
        return {};
    }
    if (!hasOpening) {
        return {std::string(), std::string(text)};
    }
    const std::size_t addressEnd = closing > opening ? closing : text.size();
    std::string address(text.substr(opening + 1, addressEnd - opening - 1));
    if (opening > 0) {
        return {std::string(text.substr(0, opening)), std::move(address)};
    }
    return {NameAfterBracket(text, closing), std::move(address)};
}

std::string ExtractDomain(std::string_view address)
{
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos) {
        return {};
    }
    return std::string(address.substr(at + 1));
}

}  // namespace mailagent
