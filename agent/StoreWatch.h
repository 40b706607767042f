// Tells of what other processes do to the queue file: each store touches
// the lock file after every commit and when it lets the delivery lock go,
// and the kernel closes it when its process ends however it ends. Read from
// inotify on the queue's folder by a thread of its own, which sleeps until
// one of those or its stop, so that a holder never re-reads the store on a
// timer. Its own commits are told too. Its own lock.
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

    // Watches the folder of `storePath` and calls `notice` on the watch's
    // thread after each change; false (nothing told) when the system gives
    // no watch. Starting a running watch does nothing.
    bool Start(const std::string& storePath, std::function<void()> notice);
    void Stop();
    // Returns once a change came after the one `seen` counts (at once when
    // one has already), or after `limit`; `seen` then counts the latest.
    void WaitForChange(std::chrono::milliseconds limit, std::uint64_t& seen);

private:
    void Run(std::string lockName);

    int inotify_ = -1;
    int stop_ = -1;  // an eventfd
    std::function<void()> notice_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
};

}  // namespace mailagent
