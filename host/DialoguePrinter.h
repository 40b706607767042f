// --verbose: the agent's SMTP dialogues on the terminal, as swaks and
// curl -v show them: "> " before client lines, "< " before server lines,
// "* " before notes. The agent has masked credentials already.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "ProgressLine.h"
#include "ServerCheck.h"

namespace mailagent::host {

class DialoguePrinter final : public IDialogueObserver {
public:
    explicit DialoguePrinter(std::FILE* sink) : sink_(sink) {}
    // While set, lines bound for the bar's terminal go above the bar.
    void KeepAbove(ProgressLine* progress) { progress_.store(progress); }
    // Delivery threads call this at once: one line is one write.
    void Line(std::int32_t kind, const std::string& text) override;

private:
    std::FILE* const sink_;
    std::atomic<ProgressLine*> progress_{nullptr};
    std::mutex mutex_;
};

}  // namespace mailagent::host
