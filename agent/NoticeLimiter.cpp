/*
 * Admits a notice when fewer than kNoticesPerMinute times are held under the sender's lower-cased
 * address; every call first drops the expired times of all senders.
 */
#include "NoticeLimiter.h"

#include <algorithm>
#include <cctype>

namespace mailagent {
namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

bool NoticeLimiter::Admit(const std::string& sender, std::time_t now)
{
    std::lock_guard lock(mutex_);
    // Senders whose window has passed leave the map, so it stays small.
    for (auto it = sent_.begin(); it != sent_.end();) {
        std::deque<std::time_t>& times = it->second;
        while (!times.empty() && now - times.front() >= kNoticeWindowSeconds)
            times.pop_front();
        it = times.empty() ? sent_.erase(it) : std::next(it);
    }
    std::deque<std::time_t>& times = sent_[Lower(sender)];
    // A refused call is not recorded: after ten notices between seconds 0 and 9, the next one
    // passes at second 60.
    if (times.size() >= kNoticesPerMinute)
        return false;
    times.push_back(now);
    return true;
}

}  // namespace mailagent
