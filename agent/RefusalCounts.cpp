/*
 * Sums refusals per message id; a lookup adds no entry.
 */
#include "RefusalCounts.h"

namespace mailagent {

void RefusalCounts::Add(std::uint32_t id, std::uint32_t refused)
{
    std::lock_guard lock(mutex_);
    // A new id starts at 0, so adding 0 makes Get return 0 instead of nothing.
    counts_[id] += refused;
}

std::optional<std::uint32_t> RefusalCounts::Get(std::uint32_t id) const
{
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(id);
    if (found == counts_.end())
        return std::nullopt;
    return found->second;
}

}  // namespace mailagent
