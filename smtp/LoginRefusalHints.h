// The providers' known refusals of a login, explained in plain words: the
// reply code and the enhanced status code (RFC 3463) pick the row.
#pragma once

#include <optional>
#include <string_view>

namespace mailagent {

struct EnhancedCode {
    int kind = 0;     // 2, 4 or 5
    int subject = 0;
    int detail = 0;
    bool operator==(const EnhancedCode&) const = default;
};

// The enhanced code after the reply code of `reply`'s first line
// ("535-5.7.8 ..." gives 5.7.8), or nothing.
std::optional<EnhancedCode> EnhancedCodeOf(std::string_view reply);

// What the user should do about the refusal `code` / `reply`; empty when it
// is none of the known ones.
std::string_view LoginRefusalHint(int code, std::string_view reply);

}  // namespace mailagent
