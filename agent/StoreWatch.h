// Tells of what other processes do to the queue file: each store touches
// the lock file after every commit and when it lets the delivery lock go,
// and the kernel closes it when its process ends however it ends. Read from
// inotify on the queue's folder by a thread of its own, which sleeps until
// one of those or its stop, so that a holder never re-reads the store on a
// timer. Its own commits are told too. Its own lock.
//
// The kernel ends an inotify instance only after a grace period of its
// own, 15 to 20 ms, which every process that made one waits for when it
// exits. So the watch can be armed late: a one-shot command that holds the
// queue for less than that never makes one, and one armed late tells once
// at arming, as what changed before is unseen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mailagent {

class StoreWatch {
public:
    StoreWatch() = default;
    ~StoreWatch();
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    // Watches the folder of `storePath` from `armAfter` on, and calls
    // `notice` on the watch's thread once at arming and after each change;
    // false (nothing told) when the system gives no thread. Starting a
    // running watch arms it no later than `armAfter` from now.
    bool Start(const std::string& storePath, std::function<void()> notice,
               std::chrono::milliseconds armAfter = std::chrono::milliseconds::zero());
    // Arms a started watch now; nothing when none is started.
    void ArmNow();
    void Stop();
    // Returns once a change came after the one `seen` counts (at once when
    // one has already), or after `limit`; `seen` then counts the latest.
    void WaitForChange(std::chrono::milliseconds limit, std::uint64_t& seen);
    // Whether the kernel's watch has been made; for tests.
    bool Armed();

private:
    using Deadline = std::chrono::steady_clock::time_point;

    void Run(std::string folder, std::string lockName);
    // Sleeps until the arming deadline; false when stopped first.
    bool WaitToArm();
    // Brings the arming forward to `armAt`.
    void ArmBy(Deadline armAt);
    bool Arm(const std::string& folder);
    void Tell();
    void Wake();

    int inotify_ = -1;
    int wake_ = -1;  // an eventfd: stop, or an earlier arming
    std::function<void()> notice_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    Deadline armAt_{};
    bool armed_ = false;
    bool stopping_ = false;
};

}  // namespace mailagent
