// The time source of the agent: the seconds that stamp and expire messages
// and the waits of the delivery threads until the next due time. Tests move
// a MovableClock by hand, so retries a minute apart and expiry after hours
// run in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace mailagent {

class Clock {
public:
    virtual ~Clock() = default;

    // Whole seconds, as the system clock counts them.
    virtual std::time_t Now() const = 0;

    // Blocks on `wakeup` until `woken()` is true or this clock reaches
    // `until` (whole seconds; none: only `woken` ends it). `lock` is held on
    // entry and on return and guards whatever `woken` reads; spurious
    // wake-ups are absorbed.
    virtual void WaitUntil(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                           std::optional<std::time_t> until, const std::function<bool()>& woken) = 0;
};

// The real clock: time(nullptr) and a wait on the system clock's deadline.
class SystemClock final : public Clock {
public:
    std::time_t Now() const override;
    void WaitUntil(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                   std::optional<std::time_t> until, const std::function<bool()>& woken) override;

    // The one instance agents use unless they are handed another clock.
    static SystemClock& Instance();
};

// A clock whose time moves only through Advance, which wakes every wait
// under way so that it sees the new time. What waits on it must outlive the
// Advance calls made while it waits.
class MovableClock final : public Clock {
public:
    explicit MovableClock(std::time_t start = kDefaultStart);

    std::time_t Now() const override;
    void WaitUntil(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock,
                   std::optional<std::time_t> until, const std::function<bool()>& woken) override;

    void Advance(std::chrono::milliseconds step);
    // Waits begun so far, finished or not. A wait counts once it is
    // registered for Advance, so an Advance after the count rose is seen by
    // that wait.
    std::uint64_t WaitsBegun() const { return waitsBegun_.load(); }
    bool IsWaiting() const { return waiting_.load() > 0; }
    // How often waits looked at the time: once as they begin, once after
    // each wake.
    std::uint64_t Looks() const { return looks_.load(); }

    // A plausible present, far from 0 (which marks "never attempted").
    static constexpr std::time_t kDefaultStart = 1'700'000'000;

private:
    using Sleeper = std::pair<std::condition_variable*, std::mutex*>;

    std::int64_t NowMs() const { return nowMs_.load(); }
    void Enlist(const Sleeper& sleeper);
    void Unlist(const Sleeper& sleeper);

    std::atomic<std::int64_t> nowMs_;
    std::atomic<std::uint64_t> waitsBegun_{0};
    std::atomic<int> waiting_{0};
    std::atomic<std::uint64_t> looks_{0};
    std::mutex sleepersMutex_;
    std::vector<Sleeper> sleepers_;  // one entry per wait under way
};

}  // namespace mailagent
