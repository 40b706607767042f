// The progress bar of `send --batch` on a terminal. It owns the terminal's
// last line: every other text, the log's entries included, is written above
// it through this object, so no entry ever lands inside the bar.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace mailagent::host {

// Where a batch stands: its messages read so far (`total`), those the agent
// took, and what became of them.
struct ProgressCounts {
    std::size_t total = 0;
    std::size_t spooled = 0;
    std::size_t delivered = 0;
    std::size_t failed = 0;
    std::size_t waiting = 0;
    double seconds = 0;  // since the command started
};

// The bar's text: settled messages as a share of `total`, then the counts
// and the delivery rate.
std::string ProgressText(const ProgressCounts& counts);

class ProgressLine {
public:
    explicit ProgressLine(std::FILE* terminal) : terminal_(terminal) {}

    // Replaces the bar with `bar` (one line, no line end).
    void Show(std::string bar);
    // Writes whole lines above the bar.
    void Above(std::string_view lines);
    // Runs `write`, which writes whole lines to the terminal, with the bar
    // taken away first and drawn again after.
    void AroundWrite(const std::function<void()>& write);
    // Leaves the bar as it is on a line of its own; nothing is drawn after.
    void Finish();

    std::FILE* Terminal() const { return terminal_; }

private:
    void Erase();
    void Draw();

    std::FILE* const terminal_;
    std::mutex mutex_;
    std::string bar_;
    bool finished_ = false;
};

}  // namespace mailagent::host
