#include "Clock.h"

namespace mailagent {

namespace {
// How often a MovableClock wait looks at the moved time; short enough that
// tests stay in milliseconds, long enough not to spin.
constexpr auto kMovableRecheck = std::chrono::milliseconds(1);
}  // namespace

std::time_t SystemClock::Now() const
{
    return std::time(nullptr);
}

void SystemClock::Wait(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                       std::chrono::milliseconds interval, const std::function<bool()>& woken)
{
    wakeup.wait_for(lock, interval, woken);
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

void MovableClock::Wait(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds interval, const std::function<bool()>& woken)
{
    const std::int64_t deadline = NowMs() + interval.count();
    ++waiting_;
    ++waitsBegun_;
    while (!woken() && NowMs() < deadline)
        wakeup.wait_for(lock, kMovableRecheck);
    --waiting_;
}

void MovableClock::Advance(std::chrono::milliseconds step)
{
    nowMs_ += step.count();
}

}  // namespace mailagent
