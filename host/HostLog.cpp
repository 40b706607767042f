/*
 * Counts the entries it writes so that a waiting thread can tell whether news has come since its
 * last look.
 */
#include "HostLog.h"

namespace mailagent::host {

void HostLog::WaitForEntry(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    // An entry written between two calls ends the wait at once; several count as one.
    logged_.wait_for(lock, limit, [this] { return written_ != seen_; });
    seen_ = written_;
}

void HostLog::Emit(Enum_Status status, std::string_view text)
{
    ProgressLine* progress = progress_.load();
    if (progress != nullptr && progress->Terminal() == sink_)
        progress->AroundWrite([&] { Error_Handler::Emit(status, text); });
    else
        Error_Handler::Emit(status, text);
    {
        const std::lock_guard lock(mutex_);
        ++written_;
    }
    logged_.notify_all();
}

}  // namespace mailagent::host
