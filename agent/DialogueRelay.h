// Hands the lines of the agent's SMTP dialogues to the host's observer,
// the one the host set last; lines go nowhere while none is set.
#pragma once

#include <atomic>
#include <string_view>

#include "DialogueTrace.h"
#include "ServerCheck.h"

namespace mailagent {

class DialogueRelay final : public DialogueTrace {
public:
    void Set(IDialogueObserver* observer) { observer_.store(observer); }
    bool IsSet() const { return observer_.load() != nullptr; }
    void Line(TraceLine kind, std::string_view text) override;

private:
    std::atomic<IDialogueObserver*> observer_{nullptr};
};

}  // namespace mailagent
