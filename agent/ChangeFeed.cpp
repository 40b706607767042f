#include "ChangeFeed.h"

#include <utility>

namespace mailagent {

void ChangeFeed::Publish(MessageState state)
{
    {
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(state));
        if (kept_.size() > kKeptChanges) {
            kept_.pop_front();
            ++firstKept_;
        }
    }
    changed_.notify_all();
}

void ChangeFeed::Wake()
{
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    changed_.notify_all();
}

void ChangeFeed::Halt()
{
    {
        std::lock_guard lock(mutex_);
        halted_ = true;
    }
    changed_.notify_all();
}

void ChangeFeed::Resume()
{
    std::lock_guard lock(mutex_);
    halted_ = false;
}

std::uint64_t ChangeFeed::End()
{
    std::lock_guard lock(mutex_);
    return firstKept_ + kept_.size();
}

ChangeFeed::Read ChangeFeed::Wait(std::uint64_t& cursor, std::chrono::milliseconds limit,
                                  std::vector<MessageState>& changed)
{
    changed.clear();
    std::unique_lock lock(mutex_);
    const std::uint64_t wakes = wakes_;
    changed_.wait_for(lock, limit,
                      [&] { return firstKept_ + kept_.size() > cursor || wakes_ != wakes || halted_; });
    const std::uint64_t end = firstKept_ + kept_.size();
    // A cursor beyond the end is one of another agent's: it starts again from here.
    if (cursor > end)
        cursor = end;
    const Read read = cursor < firstKept_ ? Read::Gap : Read::Changes;
    if (cursor < firstKept_)
        cursor = firstKept_;
    changed.assign(kept_.begin() + static_cast<std::ptrdiff_t>(cursor - firstKept_), kept_.end());
    cursor = end;
    return read;
}

}  // namespace mailagent
