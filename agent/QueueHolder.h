// The agent's hold on the queue file: the store, opened on first use and
// again after a fault that passes; why it cannot be used; the store's
// delivery lock, which lets this agent deliver from it; and the loading of
// what is new in it into the scheduler. Its own locks.
//
// Invariants: only the delivery threads load (ids above loadedUpTo_, one
// thread at a time under loadMutex_), or Init while none runs, and only
// while this agent holds the delivery lock, so a message is in at most one
// agent's queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "DeliveryScheduler.h"
#include "MessageQueueInterface.h"
#include "QueueStore.h"
#include "Registry.h"
#include "StoreWatch.h"

namespace mailagent {

class QueueHolder {
public:
    // Both must outlive the holder; `log` may be null.
    QueueHolder(Error_Handler* log, DeliveryScheduler& scheduler) : log_(log), scheduler_(scheduler) {}

    // Why the store is not open: the kind, and the text for people.
    struct Problem {
        QueueFault fault = QueueFault::None;
        std::string text;
    };

    // The store; null with the problem set when it cannot be used.
    QueueStore* Store();
    Problem LastProblem();
    // No store open and no queue file on disk: readers see an empty queue
    // without making one.
    bool NoFileYet();
    // The store once Store() has opened it: for the delivery threads, which
    // start only after that.
    QueueStore& Opened() { return *store_; }
    // Set while this agent holds the store's delivery lock.
    bool HoldsDelivery() const { return deliversHere_; }
    // How often a load found the lock held by another process: what that
    // one did is in the store alone.
    std::uint64_t LockMissed() const { return lockMissed_.load(); }
    // Takes the delivery lock when free and loads what is new in the store
    // when the scheduler asks for it (something was spooled or changed).
    void Load();
    // Returns once the queue file changed (a commit, the delivery lock let
    // go) after the change `seen` counts, or after `limit`; `seen` then
    // counts the latest. Seen only while delivery threads run.
    void WaitForStoreChange(std::chrono::milliseconds limit, std::uint64_t& seen);
    // After the threads have ended: outcomes on disk, the scheduler's queue
    // emptied, the lock given up. How many messages wait in the store for
    // the next start (0 when another agent delivered from it).
    std::size_t HandBack();

private:
    Error_Handler* const log_;
    DeliveryScheduler& scheduler_;
    std::atomic<bool> deliversHere_{false};
    std::atomic<std::uint64_t> lockMissed_{0};

    std::mutex storeMutex_;
    std::unique_ptr<QueueStore> store_;
    Problem problem_;

    std::mutex loadMutex_;
    std::uint32_t loadedUpTo_ = 0;
    // What other processes spool is loaded when they commit it, and the
    // delivery lock taken when its holder lets go.
    StoreWatch watch_;
};

}  // namespace mailagent
