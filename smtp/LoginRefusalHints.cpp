#include "LoginRefusalHints.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace mailagent {
namespace {

struct Hint {
    int code;
    EnhancedCode enhanced;
    std::string_view text;
};

constexpr std::array kHints{
    // Exchange Online: no Basic authentication for client submission.
    Hint{550, {5, 7, 30},
         "the provider has switched Basic authentication off: set \"Authentication Type\" to xoauth2 and "
         "sign in with mailhost login"},
    // Exchange Online: SMTP AUTH off for the tenant or the mailbox.
    Hint{535, {5, 7, 139},
         "SMTP AUTH is disabled for the tenant or the mailbox: the administrator must enable it"},
    // Gmail: the account needs an app password or OAuth 2.0.
    Hint{534, {5, 7, 9},
         "the provider needs an app password or OAuth 2.0 (\"Authentication Type\" xoauth2, then mailhost login)"},
    Hint{535, {5, 7, 8}, "the server did not accept the user name and the password or token"},
};

// One number of the enhanced code: 1 to 3 digits, as RFC 3463 allows.
bool ReadNumber(std::string_view& text, int& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + std::min<std::size_t>(text.size(), 3), value);
    if (error != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

std::optional<EnhancedCode> EnhancedCodeOf(std::string_view reply)
{
    constexpr std::size_t kCodeAndSeparator = 4;
    if (reply.size() < kCodeAndSeparator || (reply[3] != ' ' && reply[3] != '-'))
        return std::nullopt;
    std::string_view rest = reply.substr(kCodeAndSeparator);
    EnhancedCode code;
    if (!ReadNumber(rest, code.kind) || !rest.starts_with('.'))
        return std::nullopt;
    rest.remove_prefix(1);
    if (!ReadNumber(rest, code.subject) || !rest.starts_with('.'))
        return std::nullopt;
    rest.remove_prefix(1);
    if (!ReadNumber(rest, code.detail) || (!rest.empty() && rest.front() != ' ' && rest.front() != '\r'))
        return std::nullopt;
    return code;
}

std::string_view LoginRefusalHint(int code, std::string_view reply)
{
    const std::optional<EnhancedCode> enhanced = EnhancedCodeOf(reply);
    if (!enhanced)
        return {};
    for (const Hint& hint : kHints) {
        if (hint.code == code && hint.enhanced == *enhanced)
            return hint.text;
    }
    return {};
}

}  // namespace mailagent
