// The time source of the agent: the seconds that stamp and expire messages
// and the idle wait of the delivery thread. Tests move a MovableClock by hand,
// so retries a minute apart and expiry after hours run in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

namespace mailagent {

class Clock {
public:
    virtual ~Clock() = default;

    // Whole seconds, as the system clock counts them.
    virtual std::time_t Now() const = 0;

    // Blocks on `wakeup` until `woken()` is true or `interval` has passed on
    // this clock. `lock` is held on entry and on return and guards whatever
    // `woken` reads; spurious wake-ups are absorbed.
    virtual void Wait(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                      std::chrono::milliseconds interval, const std::function<bool()>& woken) = 0;
};

// The real clock: time(nullptr) and a plain timed wait.
class SystemClock final : public Clock {
public:
    std::time_t Now() const override;
    void Wait(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
              std::chrono::milliseconds interval, const std::function<bool()>& woken) override;

    // The one instance agents use unless they are handed another clock.
    static SystemClock& Instance();
};

// A clock whose time moves only through Advance. A wait ends when the clock
// has been moved past its deadline (or `woken()` holds); it looks again every
// millisecond of real time, so an Advance from another thread is never lost.
class MovableClock final : public Clock {
public:
    explicit MovableClock(std::time_t start = kDefaultStart);

    std::time_t Now() const override;
    void Wait(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
              std::chrono::milliseconds interval, const std::function<bool()>& woken) override;

    void Advance(std::chrono::milliseconds step);
    // Waits begun so far, finished or not. A wait counts once its deadline is
    // fixed, so an Advance after the count rose is seen by that wait.
    std::uint64_t WaitsBegun() const { return waitsBegun_.load(); }
    bool IsWaiting() const { return waiting_.load() > 0; }

    // A plausible present, far from 0 (which marks "never attempted").
    static constexpr std::time_t kDefaultStart = 1'700'000'000;

private:
    std::int64_t NowMs() const { return nowMs_.load(); }

    std::atomic<std::int64_t> nowMs_;
    std::atomic<std::uint64_t> waitsBegun_{0};
    std::atomic<int> waiting_{0};
};

}  // namespace mailagent
