#include "Clock.h"

#include <algorithm>
#include <chrono>

namespace mailagent {

std::time_t SystemClock::Now() const
{
    return std::time(nullptr);
}

void SystemClock::WaitUntil(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                            std::optional<std::time_t> until, const std::function<bool()>& woken)
{
    if (!until) {
        wakeup.wait(lock, woken);
        return;
    }
    // time(nullptr) reaches `until` with the system clock, not before.
    wakeup.wait_until(lock, std::chrono::system_clock::from_time_t(*until), woken);
}

SystemClock& SystemClock::Instance()
{
    static SystemClock clock;
    return clock;
}

MovableClock::MovableClock(std::time_t start) : nowMs_(static_cast<std::int64_t>(start) * 1000) {}

std::time_t MovableClock::Now() const
{
    return static_cast<std::time_t>(NowMs() / 1000);
}

void MovableClock::WaitUntil(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                             std::optional<std::time_t> until, const std::function<bool()>& woken)
{
    const Sleeper sleeper{&wakeup, lock.mutex()};
    Enlist(sleeper);
    ++waiting_;
    ++waitsBegun_;
    for (;;) {
        const bool done = woken() || (until && NowMs() >= static_cast<std::int64_t>(*until) * 1000);
        ++looks_;
        if (done)
            break;
        wakeup.wait(lock);
    }
    --waiting_;
    Unlist(sleeper);
}

void MovableClock::Advance(std::chrono::milliseconds step)
{
    nowMs_ += step.count();
    std::vector<Sleeper> sleepers;
    {
        std::lock_guard lock(sleepersMutex_);
        sleepers = sleepers_;
    }
    std::sort(sleepers.begin(), sleepers.end());
    sleepers.erase(std::unique(sleepers.begin(), sleepers.end()), sleepers.end());
    for (const auto& [wakeup, mutex] : sleepers) {
        // Taking the sleeper's lock once means it has either not yet looked
        // at the time, or sits in its wait and gets the notification.
        { std::lock_guard passing(*mutex); }
        wakeup->notify_all();
    }
}

void MovableClock::Enlist(const Sleeper& sleeper)
{
    std::lock_guard lock(sleepersMutex_);
    sleepers_.push_back(sleeper);
}

void MovableClock::Unlist(const Sleeper& sleeper)
{
    std::lock_guard lock(sleepersMutex_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), sleeper));
}

}  // namespace mailagent
