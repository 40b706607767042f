// Which message is due, and when each delivery thread looks again: the
// waiting messages, each kept by when it is due (its retry wait, a hold on
// it, its expiry), the wakes a Spool or a due time hands to an idle thread,
// and the stop. The per-server session limits are ServerSessions'. Its own
// lock, never held during a dialogue, while logging or while joining a
// thread.
//
// Invariants:
//  - ready_ holds the messages due now, in the order they are tried; timed_
//    those due later, by their due time; parked_ those that wait for another
//    session to end; a message taken by a thread belongs to it until it is
//    put back or destroyed;
//  - a thread is started only for work that no idle thread or thread on
//    its way to take work can take, and only between BeginThreads and the
//    stop; it begins as a taker;
//  - an idle thread sleeps until an event: a wake (wakeTokens_, at most
//    sessions_) handed out when a message becomes due or is spooled, the
//    stop, a change of the session count, or the time given for its own
//    kept connection; one idle thread at most (the timer holder) also
//    sleeps until the earliest due time, so that nothing polls;
//  - ids are published in the status table under this lock, before their
//    message can be taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentLock.h"
#include "Clock.h"
#include "MailSettings.h"
#include "QueueStore.h"
#include "QueuedMessage.h"
#include "SpooledMessage.h"
#include "StatusTable.h"

namespace mailagent {

// Least time between the start of one attempt of a message and its next.
inline constexpr std::time_t kRetryWaitSeconds = 60;

// Starts the delivery threads the scheduler asks for.
class ThreadStarter {
public:
    // Starts thread `index`, which begins with a pass; false when it could
    // not be started. Called under the scheduler's lock: it must not call
    // back into the scheduler.
    virtual bool StartThread(std::size_t index) = 0;

protected:
    ~ThreadStarter() = default;
};

class DeliveryScheduler {
public:
    // Both must outlive the scheduler.
    DeliveryScheduler(Clock& clock, StatusTable& status) : clock_(clock), status_(status) {}

    // What a pass takes from the queue.
    struct Next {
        // None: nothing due for this thread.
        enum class Kind { None, Due, Expired };
        Kind kind = Kind::None;
        std::unique_ptr<SpooledMessage> message;
    };

    // How many threads deliver; those above the count take no message.
    void SetSessions(std::size_t sessions);
    // A message expires this many hours after its first attempt.
    void SetExpiration(std::int32_t expirationHours);

    // Threads are started through `starter` (none when null) as work comes
    // and none is free to take it, up to the session count, and counted out
    // once wholly done, so that a stop can wait for them.
    void BeginThreads(ThreadStarter* starter);
    void ThreadEnded();
    // Delivery threads started since BeginThreads.
    std::size_t ThreadsStarted();
    // Starts no more threads and wakes every one to end; then waits up to
    // `grace` for them to end.
    void RequestStop(std::chrono::milliseconds grace);
    bool StopRequested();

    // Thread `index` sleeps until there is something for it to do: a
    // message due, one spooled, or `ownDeadline` (seconds of the clock: when
    // its kept connection is to close) reached. False once a stop is
    // requested.
    bool WaitForNextPass(std::size_t index, std::optional<std::time_t> ownDeadline);
    // The first due message, for thread `index` (threads above the sessions
    // take none); Expired when its hours have passed.
    Next TakeNext(std::size_t index);
    // True while a message is due now.
    bool HasDue();
    // How many waiting messages `matches` picks, for the log's counts.
    std::size_t CountWaiting(const std::function<bool(const SpooledMessage&)>& matches);
    // Back among the waiting, reading waiting when `markWaiting`, due by its
    // retry wait and not before `notBefore` (seconds of the clock; 0: no
    // hold); false, with the status failed, when the queue could not grow.
    bool PutBack(std::unique_ptr<SpooledMessage> message, bool markWaiting, std::time_t notBefore = 0);
    // Back until another session ends (SessionFreed), at the latest until
    // `latest`: the session limit of server `key` or another session's
    // login turn kept it from going now.
    bool PutBackUntilSessionFreed(std::unique_ptr<SpooledMessage> message, const std::string& key,
                                  std::time_t latest);
    // The calling thread's session ended, closed its kept connection or
    // gave up the login turn: what waited for one is due, for it first.
    void SessionFreed();
    // The calling thread idles with a connection to `key` kept open, which
    // the server counts: what waits for a session to it is due, for it first.
    void OfferParked(const std::string& key);
    // The settings were read again: the holds put on messages are lifted.
    void LiftHolds();

    // A Spool is about to commit a message: the thread it needs, when none
    // is free, starts meanwhile, so that its start and the commit overlap.
    void Spooling();
    // A Spool's message is in the store: its id reads waiting unless a
    // thread has loaded it already, and a thread waiting for work is woken.
    // Throws std::bad_alloc, as the table may need room.
    void Spooled(std::uint32_t id);
    // Something new is in the store, put there by another process.
    void StoreChanged();
    // True, once, when the store is to be read: the queue was empty at the
    // last load, or something was spooled since.
    bool TakeLoadDue();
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

    // How often an idle thread's sleep ended for a pass: what the process
    // does when nothing is due.
    std::uint64_t WakeUps() const { return wakeUps_.load(); }

private:
    struct Timed {
        std::unique_ptr<SpooledMessage> message;
        std::time_t notBefore = 0;
    };
    struct Parked {
        std::unique_ptr<SpooledMessage> message;
        std::time_t latest = 0;
        std::string key;
    };
    // Under mutex_: those parked for `key` (all when null) first in line.
    void Unpark(const std::string* key);

    // All under mutex_.
    // When `message` is due: its retry wait and `notBefore`, or its expiry
    // if that comes first; without the retry wait when `flushed`.
    std::time_t DueTime(const SpooledMessage& message, std::time_t notBefore, bool flushed) const;
    void Place(std::unique_ptr<SpooledMessage> message, std::time_t notBefore, bool flushed, std::time_t now);
    // Moves what has come due into ready_.
    void Promote(std::time_t now);
    std::optional<std::time_t> EarliestDue() const;
    bool AnyTimed() const { return !timed_.empty() || !parked_.empty(); }
    // Hands a wake to an idle thread when one sleeps without one, else
    // starts a thread when the work needs one.
    void WakeIdle();
    // Starts threads while there is more work than idle threads and threads
    // on their way to take it: the first for any work, a message due later
    // included, so that one thread holds the timer.
    // `coming`: messages about to be committed, besides what is queued.
    void StartThreadsForWork(std::size_t coming = 0);
    // Adds a wake unless sessions_ are pending already.
    bool GrantWake();
    // A due time earlier than the timer holder's, or one where none holds it.
    void NoteDueTime(std::time_t due);
    bool WaitAboveSessions(std::size_t index, std::unique_lock<std::mutex>& lock,
                           std::optional<std::time_t> ownDeadline);
    // Hands the timer to another idle thread as its holder leaves.
    void LeaveTimer();

    Clock& clock_;
    StatusTable& status_;
    // Its own cache line: many threads take it.
    alignas(kCacheLine) AgentLock mutex_;
    // The timer holder sleeps on timer_, every other idle thread on
    // workAvailable_, threads above the session count on aboveSessions_.
    std::condition_variable timer_;
    std::condition_variable workAvailable_;
    std::condition_variable aboveSessions_;
    std::deque<std::unique_ptr<SpooledMessage>> ready_;
    std::multimap<std::time_t, Timed> timed_;
    std::deque<Parked> parked_;
    std::int32_t expirationHours_ = kDefaultExpirationHours;
    std::size_t sessions_ = kDefaultConnections;
    std::uint64_t sessionsChanged_ = 0;
    std::size_t idleThreads_ = 0;  // below the session count, in WaitForNextPass
    std::size_t wakeTokens_ = 0;
    // Threads that left their sleep to take a message and have not yet.
    std::size_t takers_ = 0;
    bool timerHeld_ = false;
    std::time_t timerUntil_ = 0;
    bool timerMoved_ = false;
    bool stopRequested_ = false;
    bool loadDue_ = true;
    // A Spool of this agent's is among what the load is due for.
    bool spoolDue_ = false;
    std::atomic<std::uint64_t> wakeUps_{0};
    // Null while no threads are to be started.
    ThreadStarter* starter_ = nullptr;
    std::size_t startedThreads_ = 0;
    // Delivery threads started and not yet ended; threadsEnded_ tells of each end.
    std::size_t runningThreads_ = 0;
    std::condition_variable threadsEnded_;
};

}  // namespace mailagent
