// --verbose: the agent's SMTP dialogues on the terminal, as swaks and
// curl -v show them: "> " before client lines, "< " before server lines,
// "* " before notes. The agent has masked credentials already.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "ServerCheck.h"

namespace mailagent::host {

class DialoguePrinter final : public IDialogueObserver {
public:
    explicit DialoguePrinter(std::FILE* sink) : sink_(sink) {}
    // Delivery threads call this at once: one line is one write.
    void Line(std::int32_t kind, const std::string& text) override;

private:
    std::FILE* const sink_;
    std::mutex mutex_;
};

}  // namespace mailagent::host
