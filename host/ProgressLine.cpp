/*
 * Keeps a progress bar as the last line of a terminal that other output shares. The methods that
 * write hold mutex_ while they erase the bar, put out their text and draw the bar again, so
 * threads do not mix their output; Erase and Draw rely on the caller holding it. After Finish,
 * text still passes but the bar stays as it is.
 */
#include "ProgressLine.h"

#include <algorithm>

namespace mailagent::host {
namespace {

// Back to the start of the line and clear it (ANSI erase in line).
constexpr const char* kClearLine = "\r\033[K";
constexpr std::size_t kBarWidth = 30;

}  // namespace

std::string ProgressText(const ProgressCounts& counts)
{
    const std::size_t settled = counts.delivered + counts.failed;
    // Multiplying before dividing keeps the fraction: 6 settled of 20 fill 6 * 30 / 20 = 9 places.
    // A total of 0 shows a full bar.
    const std::size_t filled = counts.total == 0 ? kBarWidth : std::min(kBarWidth, settled * kBarWidth / counts.total);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f",
                  counts.seconds > 0 ? static_cast<double>(counts.delivered) / counts.seconds : 0.0);
    return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
           std::to_string(counts.spooled) + " spooled, " + std::to_string(counts.delivered) + " delivered, " +
           std::to_string(counts.failed) + " failed, " + std::to_string(counts.waiting) + " waiting, " + rate +
           " msg/s";
}

void ProgressLine::Erase()
{
    if (!bar_.empty() && !finished_)
        std::fputs(kClearLine, terminal_);
}

void ProgressLine::Draw()
{
    if (!finished_)
        std::fputs(bar_.c_str(), terminal_);
    std::fflush(terminal_);
}

void ProgressLine::Show(std::string bar)
{
    const std::lock_guard lock(mutex_);
    Erase();
    bar_ = std::move(bar);
    Draw();
}

void ProgressLine::Above(std::string_view lines)
{
    const std::lock_guard lock(mutex_);
    Erase();
    std::fwrite(lines.data(), 1, lines.size(), terminal_);
    Draw();
}

void ProgressLine::AroundWrite(const std::function<void()>& write)
{
    const std::lock_guard lock(mutex_);
    Erase();
    // The erasing bytes must leave the buffer before `write` puts out anything by another route.
    std::fflush(terminal_);
    write();
    Draw();
}

void ProgressLine::Finish()
{
    const std::lock_guard lock(mutex_);
    // A second call adds no further line end.
    if (!finished_ && !bar_.empty())
        std::fputs("\n", terminal_);
    finished_ = true;
    std::fflush(terminal_);
}

}  // namespace mailagent::host
