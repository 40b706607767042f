/*
 * Sorts waiting messages into those due now, those due at a known time and those parked until a
 * session ends, and decides which thread wakes or starts to take them. Place files a message by
 * its computed due time, Promote moves it to the ready line as time passes, and TakeNext hands it
 * to one thread. One mutex guards the containers and the counts of idle threads, wake tokens and
 * takers, which are compared so that work already spoken for rouses no further thread.
 * BeginThreads must supply a starter before a thread can be started, and each started thread
 * counts as a taker until its first TakeNext.
 */
#include "DeliveryScheduler.h"

#include <algorithm>
#include <new>
#include <utility>

#include "mailagent.h"

namespace mailagent {

void DeliveryScheduler::SetSessions(std::size_t sessions)
{
    std::lock_guard lock(mutex_);
    sessions_ = sessions;
    // Sleepers compare this counter, not the count itself, so a change from 4 to 2 and back to 4
    // before they run still wakes them.
    ++sessionsChanged_;
    // Threads below and above the count look again at which side they are.
    timer_.notify_all();
    workAvailable_.notify_all();
    aboveSessions_.notify_all();
    // More sessions may take what waits now.
    StartThreadsForWork();
}

// Holds survive, as each entry's notBefore is passed on. Parked messages keep their latest time
// and meet the new expiry when they are unparked.
void DeliveryScheduler::SetExpiration(std::int32_t expirationHours)
{
    std::lock_guard lock(mutex_);
    expirationHours_ = expirationHours;
    // Every due time that an expiry bounds moves with it.
    std::multimap<std::time_t, Timed> timed = std::move(timed_);
    // A moved-from map is valid but unspecified, so it is emptied before Place fills it again.
    timed_.clear();
    const std::time_t now = clock_.Now();
    for (auto& [due, entry] : timed)
        Place(std::move(entry.message), entry.notBefore, false, now);
}

void DeliveryScheduler::BeginThreads(ThreadStarter* starter)
{
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
    starter_ = starter;
    // Also the index of the next thread to start, so the new set counts from 0.
    startedThreads_ = 0;
    // The wakes and takes the last set of threads left went with them.
    wakeTokens_ = 0;
    takers_ = 0;
}

std::size_t DeliveryScheduler::ThreadsStarted()
{
    std::lock_guard lock(mutex_);
    return startedThreads_;
}

void DeliveryScheduler::ThreadEnded()
{
    {
        std::lock_guard lock(mutex_);
        // Pairs with one successful StartThread: the count is unsigned, and one call too many
        // would wrap it and make RequestStop wait out its grace.
        --runningThreads_;
    }
    threadsEnded_.notify_all();
}

void DeliveryScheduler::RequestStop(std::chrono::milliseconds grace)
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        timer_.notify_all();
        workAvailable_.notify_all();
        aboveSessions_.notify_all();
    }
    // The wait gives up the mutex, which ending threads need in ThreadEnded. After the grace the
    // call returns even if some still run.
    std::unique_lock lock(mutex_.Native());
    threadsEnded_.wait_for(lock, grace, [this] { return runningThreads_ == 0; });
}

bool DeliveryScheduler::StopRequested()
{
    std::lock_guard lock(mutex_);
    return stopRequested_;
}

// A thread in here counts neither as idle nor as a taker, so WakeIdle does not reckon with it. It
// also returns true when the index is still too high, and TakeNext then gives it nothing.
bool DeliveryScheduler::WaitAboveSessions(std::size_t index, std::unique_lock<std::mutex>& lock,
                                          std::optional<std::time_t> ownDeadline)
{
    const std::uint64_t changes = sessionsChanged_;
    clock_.WaitUntil(aboveSessions_, lock, ownDeadline,
                     [&] { return stopRequested_ || sessionsChanged_ != changes || index < sessions_; });
    return !stopRequested_;
}

bool DeliveryScheduler::WaitForNextPass(std::size_t index, std::optional<std::time_t> ownDeadline)
{
    std::unique_lock lock(mutex_.Native());
    if (index >= sessions_)
        return WaitAboveSessions(index, lock, ownDeadline);
    ++idleThreads_;
    bool holder = false;
    for (;;) {
        const std::time_t now = clock_.Now();
        // Done on each turn of the loop, so a timer holder whose time has come finds its message
        // in ready_ just below.
        Promote(now);
        if (stopRequested_ || index >= sessions_ || (ownDeadline && now >= *ownDeadline))
            break;
        if (wakeTokens_ > 0) {
            // The token becomes a taker, so the message stays spoken for until this thread reaches
            // TakeNext.
            --wakeTokens_;
            ++takers_;
            break;
        }
        // Due messages that threads on their way to take them have not
        // claimed, or a load to make.
        if (ready_.size() > takers_ || loadDue_) {
            // With three messages ready and two takers a third thread goes; with two of each it
            // sleeps on.
            ++takers_;
            break;
        }
        std::optional<std::time_t> until = ownDeadline;
        if (!holder && !timerHeld_ && AnyTimed())
            holder = timerHeld_ = true;
        if (holder) {
            // Reset under the lock before the sleep, so a NoteDueTime that comes during it is seen
            // by the predicate.
            timerMoved_ = false;
            const std::optional<std::time_t> due = EarliestDue();
            // Zero marks a holder with nothing timed, for which NoteDueTime takes any due time as
            // earlier.
            timerUntil_ = due.value_or(0);
            if (due && (!until || *due < *until))
                until = due;
        }
        const std::uint64_t changes = sessionsChanged_;
        // A thread on workAvailable_ also wakes when timed messages have no holder, and takes the
        // timer on its next turn.
        clock_.WaitUntil(holder ? timer_ : workAvailable_, lock, until, [&] {
            return stopRequested_ || wakeTokens_ > 0 || sessionsChanged_ != changes ||
                   (holder ? timerMoved_ : !timerHeld_ && AnyTimed());
        });
    }
    // Must come before LeaveTimer, which looks for idle threads other than this one.
    --idleThreads_;
    if (holder)
        LeaveTimer();
    if (stopRequested_)
        return false;
    ++wakeUps_;
    return true;
}

void DeliveryScheduler::LeaveTimer()
{
    timerHeld_ = false;
    if (AnyTimed() && idleThreads_ > 0)
        workAvailable_.notify_one();
}

DeliveryScheduler::Next DeliveryScheduler::TakeNext(std::size_t index)
{
    Next next;
    std::int32_t expirationHours = 0;
    {
        std::lock_guard lock(mutex_);
        // Given up before the index check, so a thread that now falls above the session count does
        // not stay counted. The count may be zero, as a thread can come here without having been
        // counted.
        if (takers_ > 0)
            --takers_;
        if (index >= sessions_)
            return next;
        Promote(clock_.Now());
        if (ready_.empty())
            return next;
        next.message = std::move(ready_.front());
        ready_.pop_front();
        expirationHours = expirationHours_;
        // Taking it leaves more behind: another idle thread takes the next.
        if (!ready_.empty())
            WakeIdle();
    }
    // The expiry comes before the retry wait.
    next.kind = next.message->IsExpired(expirationHours, clock_.Now()) ? Next::Kind::Expired : Next::Kind::Due;
    return next;
}

bool DeliveryScheduler::HasDue()
{
    std::lock_guard lock(mutex_);
    Promote(clock_.Now());
    return !ready_.empty();
}

// The lock is held while matches runs, so it must not call back into the scheduler. Messages taken
// by a thread are not counted.
std::size_t DeliveryScheduler::CountWaiting(const std::function<bool(const SpooledMessage&)>& matches)
{
    std::lock_guard lock(mutex_);
    std::size_t count = static_cast<std::size_t>(
        std::count_if(ready_.begin(), ready_.end(), [&](const auto& message) { return matches(*message); }));
    for (const auto& [due, entry] : timed_)
        count += matches(*entry.message) ? 1 : 0;
    for (const Parked& entry : parked_)
        count += matches(*entry.message) ? 1 : 0;
    return count;
}

bool DeliveryScheduler::PutBack(std::unique_ptr<SpooledMessage> message, bool markWaiting, std::time_t notBefore)
{
    // Read before the move: when memory runs out the message is gone, and its id is still needed
    // for the status.
    const std::uint32_t id = message->GetId();
    std::lock_guard lock(mutex_);
    try {
        Place(std::move(message), notBefore, false, clock_.Now());
        // Still under the lock, so no thread can take the message and set a later status that this
        // would overwrite.
        if (markWaiting)
            status_.Set(id, kStatusWaiting);
        return true;
    } catch (const std::bad_alloc&) {
        status_.Set(id, kStatusFailed);
        return false;
    }
}

bool DeliveryScheduler::PutBackUntilSessionFreed(std::unique_ptr<SpooledMessage> message, const std::string& key,
                                                 std::time_t latest)
{
    const std::uint32_t id = message->GetId();
    std::lock_guard lock(mutex_);
    try {
        parked_.push_back({std::move(message), latest, key});
        // The latest time needs a timer too, or the message would wait on if no session ended.
        NoteDueTime(latest);
        return true;
    } catch (const std::bad_alloc&) {
        status_.Set(id, kStatusFailed);
        return false;
    }
}

void DeliveryScheduler::SessionFreed()
{
    std::lock_guard lock(mutex_);
    Unpark(nullptr);
}

void DeliveryScheduler::OfferParked(const std::string& key)
{
    std::lock_guard lock(mutex_);
    Unpark(&key);
}

void DeliveryScheduler::Unpark(const std::string* key)
{
    const std::time_t now = clock_.Now();
    // First in line and no thread woken: the one that freed the session
    // takes them next, and it may be the one whose kept connection the
    // server still counts.
    std::deque<Parked> staying;
    while (!parked_.empty()) {
        // Taken from the back and pushed to the front, so order is kept: parked A, B, C come out
        // as A, B, C ahead of what was ready. Those staying keep their order likewise.
        Parked entry = std::move(parked_.back());
        parked_.pop_back();
        if (key != nullptr && entry.key != *key) {
            staying.push_front(std::move(entry));
            continue;
        }
        std::unique_ptr<SpooledMessage> message = std::move(entry.message);
        // A freed session does not lift the retry wait: last tried at 1000 and unparked at 1020, a
        // message goes to timed_ for 1060, unless it expires sooner.
        const std::time_t due = DueTime(*message, 0, false);
        if (due <= now) {
            ready_.push_front(std::move(message));
        } else {
            timed_.emplace(due, Timed{std::move(message), 0});
            NoteDueTime(due);
        }
    }
    parked_ = std::move(staying);
}

// Only the holds go: the retry wait still applies, and parked messages are left alone.
void DeliveryScheduler::LiftHolds()
{
    std::lock_guard lock(mutex_);
    const std::time_t now = clock_.Now();
    std::multimap<std::time_t, Timed> timed = std::move(timed_);
    timed_.clear();
    for (auto& [due, entry] : timed)
        Place(std::move(entry.message), 0, false, now);
}

void DeliveryScheduler::Spooling()
{
    std::lock_guard lock(mutex_);
    // The thread started here is a taker, so the WakeIdle in Spooled, finding one piece of work
    // and one taker, starts no second one.
    StartThreadsForWork(1);
}

void DeliveryScheduler::Spooled(std::uint32_t id)
{
    std::lock_guard lock(mutex_);
    // A delivery thread may have loaded the record from the store, and
    // even delivered it, since it was committed: its status stands.
    if (!status_.Get(id)) {
        status_.Reserve(id);
        status_.Publish(id, kStatusWaiting);
    }
    loadDue_ = true;
    spoolDue_ = true;
    // A thread loads it from the store: one sleeping is woken at once.
    WakeIdle();
}

void DeliveryScheduler::StoreChanged()
{
    std::lock_guard lock(mutex_);
    loadDue_ = true;
    WakeIdle();
}

bool DeliveryScheduler::TakeLoadDue()
{
    std::lock_guard lock(mutex_);
    const bool due = loadDue_;
    // Cleared before the caller reads the store, so a message spooled during that read asks for
    // another load.
    loadDue_ = false;
    spoolDue_ = false;
    return due;
}

// Expects the messages by rising id. If 5, 6 and 7 are loaded after 4 and memory runs out at 7, it
// returns 6.
std::uint32_t DeliveryScheduler::AddLoaded(std::vector<LoadedMessage>& loaded, std::uint32_t loadedUpTo,
                                           std::uint32_t highest)
{
    std::lock_guard lock(mutex_);
    const std::time_t now = clock_.Now();
    std::uint32_t queuedUpTo = loadedUpTo;
    try {
        for (auto& entry : loaded) {
            const std::uint32_t id = entry.message->GetId();
            status_.Reserve(id);
            Place(std::move(entry.message), 0, false, now);
            status_.Publish(id, kStatusWaiting);
            queuedUpTo = id;
        }
        return highest;
    } catch (const std::bad_alloc&) {
        return queuedUpTo;
    }
}

// Holds and expiry still bound the due time; only the retry wait is skipped.
void DeliveryScheduler::Flush()
{
    std::lock_guard lock(mutex_);
    const std::time_t now = clock_.Now();
    std::multimap<std::time_t, Timed> timed = std::move(timed_);
    timed_.clear();
    for (auto& [due, entry] : timed)
        Place(std::move(entry.message), entry.notBefore, true, now);
}

void DeliveryScheduler::Remove(std::uint32_t id)
{
    std::lock_guard lock(mutex_);
    ready_.erase(std::remove_if(ready_.begin(), ready_.end(), [id](const auto& message) { return message->GetId() == id; }),
                 ready_.end());
    // The timer is not reset: its holder wakes at the old time, finds nothing due and sleeps
    // again.
    std::erase_if(timed_, [id](const auto& entry) { return entry.second.message->GetId() == id; });
    parked_.erase(std::remove_if(parked_.begin(), parked_.end(),
                                 [id](const Parked& entry) { return entry.message->GetId() == id; }),
                  parked_.end());
    status_.Set(id, kStatusFailed);
}

void DeliveryScheduler::Clear()
{
    std::lock_guard lock(mutex_);
    ready_.clear();
    timed_.clear();
    parked_.clear();
    // The next TakeLoadDue asks for a load, which can bring back what was dropped here.
    loadDue_ = true;
}

// Last tried at 1000, a message is due at 1060, or at 1100 with a hold until then. With a first
// attempt at 1000 and one hour to expiry, nothing puts it past 4600. One never tried and not held
// gets 0, which is at once.
std::time_t DeliveryScheduler::DueTime(const SpooledMessage& message, std::time_t notBefore, bool flushed) const
{
    const std::time_t lastAttempt = message.GetLastAttempt();
    std::time_t due = notBefore;
    if (lastAttempt != 0 && !flushed)
        due = std::max(due, lastAttempt + kRetryWaitSeconds);
    const std::time_t firstAttempt = message.GetFirstAttempt();
    if (firstAttempt != 0)
        due = std::min<std::time_t>(due, firstAttempt + static_cast<std::time_t>(expirationHours_) * 3600);
    return due;
}

void DeliveryScheduler::Place(std::unique_ptr<SpooledMessage> message, std::time_t notBefore, bool flushed,
                              std::time_t now)
{
    const std::time_t due = DueTime(*message, notBefore, flushed);
    if (due <= now) {
        ready_.push_back(std::move(message));
        WakeIdle();
        return;
    }
    // Equal due times keep their order of insertion in a multimap.
    timed_.emplace(due, Timed{std::move(message), notBefore});
    NoteDueTime(due);
}

void DeliveryScheduler::Promote(std::time_t now)
{
    while (!timed_.empty() && timed_.begin()->first <= now) {
        ready_.push_back(std::move(timed_.begin()->second.message));
        timed_.erase(timed_.begin());
    }
    // Parked in the order they came, so their latest times rise.
    while (!parked_.empty() && parked_.front().latest <= now) {
        // Place works out the due time anew, so a message whose retry wait still runs moves to
        // timed_ instead of ready_.
        Place(std::move(parked_.front().message), 0, false, now);
        parked_.pop_front();
    }
}

std::optional<std::time_t> DeliveryScheduler::EarliestDue() const
{
    std::optional<std::time_t> earliest;
    if (!timed_.empty())
        earliest = timed_.begin()->first;
    if (!parked_.empty() && (!earliest || parked_.front().latest < *earliest))
        earliest = parked_.front().latest;
    return earliest;
}

// With the holder set for 1060, a message due at 1030 wakes it and one due at 1090 does not. With
// no holder an idle thread is woken to become one. If all running threads are busy, the next to go
// idle takes the timer.
void DeliveryScheduler::NoteDueTime(std::time_t due)
{
    if (timerHeld_) {
        if (due < timerUntil_ || timerUntil_ == 0) {
            timerMoved_ = true;
            timer_.notify_one();
        }
    } else if (idleThreads_ > 0) {
        workAvailable_.notify_one();
    } else {
        StartThreadsForWork();
    }
}

void DeliveryScheduler::WakeIdle()
{
    // The timer holder is one of the idle threads; the others sleep on workAvailable_.
    if (idleThreads_ <= wakeTokens_ || !GrantWake()) {
        StartThreadsForWork();
        return;
    }
    // With only the timer holder idle, a notice on workAvailable_ would reach nobody.
    if (idleThreads_ > (timerHeld_ ? 1u : 0u))
        workAvailable_.notify_one();
    else
        timer_.notify_one();
}

// With three messages ready, one taker, no idle thread and room for more, it starts two: each
// start adds a taker, until three are matched by three.
void DeliveryScheduler::StartThreadsForWork(std::size_t coming)
{
    while (starter_ != nullptr && !stopRequested_ && startedThreads_ < sessions_) {
        // A change told by the store may be nothing new: it needs a thread
        // only where none runs. A Spool here is a message to deliver.
        const std::size_t work = ready_.size() + (spoolDue_ ? 1 : 0) + coming;
        const bool needed =
            runningThreads_ == 0 ? work > 0 || loadDue_ || AnyTimed() : work > idleThreads_ + takers_;
        if (!needed || !starter_->StartThread(startedThreads_))
            return;
        // Counted after the start succeeded, so a failed index is tried again on a later call. The
        // lock keeps the new thread from reaching TakeNext or ThreadEnded before it is counted.
        ++startedThreads_;
        ++runningThreads_;
        ++takers_;
    }
}

bool DeliveryScheduler::GrantWake()
{
    if (wakeTokens_ >= sessions_)
        return false;
    ++wakeTokens_;
    return true;
}

}  // namespace mailagent
