// Which message is due, and when each delivery thread looks again: the
// queue of waiting messages in the order they are tried, the expiry and the
// retry wait, the wakes a Spool hands to an idle thread, and the stop. The
// per-server session limits are ServerSessions'. Its own lock, never held
// during a dialogue, while logging or while joining a thread.
//
// Invariants:
//  - the queue holds only messages that wait; a message taken by a thread
//    belongs to it until it is put back or destroyed;
//  - a wake (wakeTokens_, at most sessions_) is handed out by a Spool into an
//    empty queue or to a thread waiting for work; a thread that paces after a
//    failure is never cut short by one, as with a single thread;
//  - ids are published in the status table under this lock, before their
//    message can be taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AgentLock.h"
#include "Clock.h"
#include "MailSettings.h"
#include "QueueStore.h"
#include "QueuedMessage.h"
#include "SpooledMessage.h"
#include "StatusTable.h"

namespace mailagent {

// The longest a delivery thread idles between passes after a failure, an
// expiry, a message put back to wait or an empty queue.
inline constexpr std::chrono::milliseconds kPollInterval{200};
// Least time between the start of one attempt of a message and its next.
inline constexpr std::time_t kRetryWaitSeconds = 60;

class DeliveryScheduler {
public:
    // Both must outlive the scheduler.
    DeliveryScheduler(Clock& clock, StatusTable& status) : clock_(clock), status_(status) {}

    // What a pass takes from the queue.
    struct Next {
        // None: nothing for this thread. NotYet: its retry wait runs; the
        // caller puts it back.
        enum class Kind { None, Due, Expired, NotYet };
        Kind kind = Kind::None;
        std::unique_ptr<SpooledMessage> message;
    };

    // How many threads deliver; those above the count take no message.
    void SetSessions(std::size_t sessions);
    // A message expires this many hours after its first attempt.
    void SetExpiration(std::int32_t expirationHours);

    // Threads: counted in before they start and out once wholly done, so
    // that a stop can wait for them.
    void BeginThreads();
    void ThreadStarting();
    void ThreadEnded();
    // Wakes every thread to end; then waits up to `grace` for them to end.
    void RequestStop(std::chrono::milliseconds grace);
    bool StopRequested();

    // Thread `index` waits for its next pass: up to one poll interval, less
    // when a wake comes for it. False once a stop is requested.
    bool WaitForNextPass(std::size_t index);
    // The message at the front, for thread `index` (threads above the
    // sessions take none). Expired when its hours have passed; NotYet while
    // its retry wait runs, unless a Flush lifted it.
    Next TakeNext(std::size_t index);
    bool HasWaiting();
    // How many waiting messages `matches` picks, for the log's counts.
    std::size_t CountWaiting(const std::function<bool(const SpooledMessage&)>& matches);
    // Back at the end of the queue, reading waiting when `markWaiting`, and
    // not taken before `notBefore` (seconds of the clock; 0: no hold);
    // false, with the status failed, when the queue could not grow.
    bool PutBack(std::unique_ptr<SpooledMessage> message, bool markWaiting, std::time_t notBefore = 0);
    // The holds put on messages are lifted: what they waited for is over.
    void LiftHolds();

    // A Spool's message is in the store: its id reads waiting unless a
    // thread has loaded it already, and a thread waiting for work is woken.
    // Throws std::bad_alloc, as the table may need room.
    void Spooled(std::uint32_t id);
    // True when the store is to be read now: the queue is empty, something
    // was spooled, or a poll interval has passed since `lastLoad`.
    bool LoadDue(std::chrono::steady_clock::time_point lastLoad);
    // Queues what was loaded from the store (ids above `loadedUpTo`, up to
    // `highest`); the id up to which it is queued now. Without memory for
    // all, the rest waits in the store for the next load.
    std::uint32_t AddLoaded(std::vector<LoadedMessage>& loaded, std::uint32_t loadedUpTo, std::uint32_t highest);

    // The retry wait of every waiting message is lifted once.
    void Flush();
    // Drops a waiting message removed from the store; it reads failed.
    void Remove(std::uint32_t id);
    // Empties the queue: what waits stays in the store.
    void Clear();

private:
    // Under mutex_: adds a wake unless sessions_ are pending already.
    bool GrantWake();
    // A Flush lifted the retry wait of `id`, once.
    bool TakeFlushMark(std::uint32_t id);
    // `id` is held back at `now`; a hold that has ended is forgotten.
    bool HeldAt(std::uint32_t id, std::time_t now);

    Clock& clock_;
    StatusTable& status_;
    // Its own cache line: many threads take it.
    alignas(kCacheLine) AgentLock mutex_;
    // Threads that pace wait on wakeup_ (woken only to stop); threads that
    // found the queue empty wait on workAvailable_.
    std::condition_variable wakeup_;
    std::condition_variable workAvailable_;
    std::deque<std::unique_ptr<SpooledMessage>> queue_;
    std::int32_t expirationHours_ = kDefaultExpirationHours;
    std::size_t sessions_ = kDefaultConnections;
    std::size_t emptyWaiters_ = 0;
    std::size_t wakeTokens_ = 0;
    bool stopRequested_ = false;
    bool spooledSinceLoad_ = false;
    // Ids whose retry wait a Flush lifted.
    std::unordered_set<std::uint32_t> flushed_;
    // Ids held back until a time, as PutBack was told.
    std::unordered_map<std::uint32_t, std::time_t> holds_;
    // Delivery threads started and not yet ended; threadsEnded_ tells of each end.
    std::size_t runningThreads_ = 0;
    std::condition_variable threadsEnded_;
};

}  // namespace mailagent
