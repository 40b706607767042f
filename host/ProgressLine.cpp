/*
 * Keeps a bar on the terminal's last line by erasing it, writing the other text and drawing it
 * again, under one mutex so that output from several threads does not mix. Erase and Draw take no
 * lock themselves; their callers must hold it.
 */
#include "ProgressLine.h"

namespace mailagent::host {
namespace {

// Back to the start of the line and clear it (ANSI erase in line).
constexpr const char* kClearLine = "\r\033[K";

}  // namespace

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
    // Sends the erasure out before write runs, which may reach the terminal by another stream. The
    // lock is held meanwhile, so write must not call Show, Above or Finish.
    std::fflush(terminal_);
    write();
    Draw();
}

void ProgressLine::Finish()
{
    const std::lock_guard lock(mutex_);
    if (!finished_ && !bar_.empty())
        std::fputs("\n", terminal_);
    finished_ = true;
    std::fflush(terminal_);
}

}  // namespace mailagent::host
