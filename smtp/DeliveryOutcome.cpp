#include "DeliveryOutcome.h"

#include <algorithm>

namespace mailagent {

std::size_t DeliveryOutcome::Count(RecipientFate fate) const
{
    return static_cast<std::size_t>(std::count_if(
        recipients.begin(), recipients.end(),
        [fate](const RecipientOutcome& recipient) { return recipient.fate == fate; }));
}

bool DeliveryOutcome::LoginRefused() const
{
    // A refusal of the command itself (504 to "auth LOGIN", or to a token
    // mechanism) says nothing of the password or the token.
    constexpr int kMechanismRefused = 504;
    return origin == ReplyOrigin::Server && IsLoginStage(stage) && stage != Stage::AuthLogin &&
           code / 100 == 5 && !(stage == Stage::AuthToken && code == kMechanismRefused);
}

int LeadingCode(std::string_view text)
{
    if (text.size() < 3) {
        return 0;
    }
    int code = 0;
    for (const char c : text.substr(0, 3)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        code = code * 10 + (c - '0');
    }
    return code;
}

std::string BrokenStageText(std::string_view fixedText, std::string_view cause, Stage stage)
{
    std::string text(fixedText);
    text += " (";
    text += cause;
    text += " while ";
    text += DescribeStage(stage).description;
    text += ')';
    return text;
}

}  // namespace mailagent
