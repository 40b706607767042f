// How many notices one sender gets: at most kNoticesPerMinute in any minute,
// so that a batch that fails as a whole cannot flood its sender's mailbox.
// What is held back is counted, for the log. Its own lock; any thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mailagent {

inline constexpr std::size_t kNoticesPerMinute = 10;
inline constexpr std::time_t kNoticeWindowSeconds = 60;

class NoticeLimiter {
public:
    // True, counting it, when a notice to `sender` (a bare address; case is
    // ignored) may go at `now`.
    bool Admit(const std::string& sender, std::time_t now);

private:
    std::mutex mutex_;
    // Per sender, the times of the notices of the last window, oldest first.
    std::unordered_map<std::string, std::deque<std::time_t>> sent_;
};

}  // namespace mailagent
