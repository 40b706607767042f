/*
 * Prints each dialogue line whole, through the progress bar when both share a terminal, otherwise
 * straight to the sink under a lock and flushed at once.
 */
#include "DialoguePrinter.h"

namespace mailagent::host {

void DialoguePrinter::Line(std::int32_t kind, const std::string& text)
{
    const char* mark = kind == kLineSent ? "> " : kind == kLineReceived ? "< " : "* ";
    const std::string line = mark + text + "\n";
    ProgressLine* progress = progress_.load();
    if (progress != nullptr && progress->Terminal() == sink_) {
        progress->Above(line);
        return;
    }
    const std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), sink_);
    std::fflush(sink_);
}

}  // namespace mailagent::host
