#include "LoginRefusalHints.h"

#include <array>

#include "DeliveryOutcome.h"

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

}  // namespace

std::string_view LoginRefusalHint(int code, std::string_view reply)
{
    const std::optional<EnhancedCode> enhanced = ReadEnhancedCode(code, reply);
    if (!enhanced)
        return {};
    for (const Hint& hint : kHints) {
        if (hint.code == code && hint.enhanced == *enhanced)
            return hint.text;
    }
    return {};
}

}  // namespace mailagent
