/*
 * Translates a line's kind into the observer's number, kLineNote unless sent or received, and
 * passes on a copy of the text.
 */
#include "DialogueRelay.h"

#include <string>

namespace mailagent {

void DialogueRelay::Line(TraceLine kind, std::string_view text)
{
    // Loaded once, so the null check and the call use the same pointer even if Set runs in
    // between.
    IDialogueObserver* observer = observer_.load();
    if (observer == nullptr)
        return;
    std::int32_t number = kLineNote;
    if (kind == TraceLine::Sent)
        number = kLineSent;
    else if (kind == TraceLine::Received)
        number = kLineReceived;
    observer->Line(number, std::string(text));
}

}  // namespace mailagent
