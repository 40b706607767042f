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
}

void DeliveryScheduler::SetExpiration(std::int32_t expirationHours)
{
    std::lock_guard lock(mutex_);
    expirationHours_ = expirationHours;
}

void DeliveryScheduler::BeginThreads()
{
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
}

void DeliveryScheduler::ThreadStarting()
{
    std::lock_guard lock(mutex_);
    ++runningThreads_;
}

void DeliveryScheduler::ThreadEnded()
{
    {
        std::lock_guard lock(mutex_);
        --runningThreads_;
    }
    threadsEnded_.notify_all();
}

void DeliveryScheduler::RequestStop(std::chrono::milliseconds grace)
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wakeup_.notify_all();
    workAvailable_.notify_all();
    std::unique_lock lock(mutex_.Native());
    threadsEnded_.wait_for(lock, grace, [this] { return runningThreads_ == 0; });
}

bool DeliveryScheduler::StopRequested()
{
    std::lock_guard lock(mutex_);
    return stopRequested_;
}

bool DeliveryScheduler::WaitForNextPass(std::size_t index)
{
    std::unique_lock lock(mutex_.Native());
    if (index >= sessions_) {
        clock_.Wait(wakeup_, lock, kPollInterval, [this] { return stopRequested_; });
        return !stopRequested_;
    }
    // A wake handed out while every thread was busy is kept for the next one.
    if (wakeTokens_ > 0) {
        --wakeTokens_;
        return !stopRequested_;
    }
    if (queue_.empty()) {
        ++emptyWaiters_;
        clock_.Wait(workAvailable_, lock, kPollInterval, [this] { return stopRequested_ || wakeTokens_ > 0; });
        --emptyWaiters_;
        if (wakeTokens_ > 0)
            --wakeTokens_;
    } else {
        clock_.Wait(wakeup_, lock, kPollInterval, [this] { return stopRequested_; });
    }
    return !stopRequested_;
}

DeliveryScheduler::Next DeliveryScheduler::TakeNext(std::size_t index)
{
    Next next;
    std::int32_t expirationHours = 0;
    bool wakeAnother = false;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || index >= sessions_)
            return next;
        next.message = std::move(queue_.front());
        queue_.pop_front();
        expirationHours = expirationHours_;
        // Taking it leaves more behind: another idle thread takes the next.
        wakeAnother = !queue_.empty() && emptyWaiters_ > wakeTokens_ && GrantWake();
    }
    if (wakeAnother)
        workAvailable_.notify_one();

    const std::uint32_t id = next.message->GetId();
    const std::time_t now = clock_.Now();
    // The expiry comes before the retry wait.
    if (next.message->IsExpired(expirationHours, now)) {
        next.kind = Next::Kind::Expired;
        return next;
    }
    const std::time_t lastAttempt = next.message->GetLastAttempt();
    if (HeldAt(id, now) || (lastAttempt != 0 && now - lastAttempt < kRetryWaitSeconds && !TakeFlushMark(id))) {
        next.kind = Next::Kind::NotYet;
        return next;
    }
    next.kind = Next::Kind::Due;
    return next;
}

bool DeliveryScheduler::HeldAt(std::uint32_t id, std::time_t now)
{
    std::lock_guard lock(mutex_);
    const auto found = holds_.find(id);
    if (found == holds_.end())
        return false;
    if (now < found->second)
        return true;
    holds_.erase(found);
    return false;
}

void DeliveryScheduler::LiftHolds()
{
    std::lock_guard lock(mutex_);
    holds_.clear();
}

bool DeliveryScheduler::TakeFlushMark(std::uint32_t id)
{
    std::lock_guard lock(mutex_);
    return flushed_.erase(id) != 0;
}

bool DeliveryScheduler::HasWaiting()
{
    std::lock_guard lock(mutex_);
    return !queue_.empty();
}

std::size_t DeliveryScheduler::CountWaiting(const std::function<bool(const SpooledMessage&)>& matches)
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [&](const auto& message) { return matches(*message); }));
}

bool DeliveryScheduler::PutBack(std::unique_ptr<SpooledMessage> message, bool markWaiting, std::time_t notBefore)
{
    const std::uint32_t id = message->GetId();
    std::lock_guard lock(mutex_);
    try {
        if (notBefore != 0)
            holds_[id] = notBefore;
        queue_.push_back(std::move(message));
        if (markWaiting)
            status_.Set(id, kStatusWaiting);
        return true;
    } catch (const std::bad_alloc&) {
        status_.Set(id, kStatusFailed);
        return false;
    }
}

void DeliveryScheduler::Spooled(std::uint32_t id)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A delivery thread may have loaded the record from the store, and
        // even delivered it, since it was committed: its status stands.
        if (!status_.Get(id)) {
            status_.Reserve(id);
            status_.Publish(id, kStatusWaiting);
        }
        spooledSinceLoad_ = true;
        // A thread loads it from the store; one waiting for work is woken.
        wake = (queue_.empty() || emptyWaiters_ > wakeTokens_) && GrantWake();
    }
    if (wake)
        workAvailable_.notify_one();
}

bool DeliveryScheduler::LoadDue(std::chrono::steady_clock::time_point lastLoad)
{
    std::lock_guard lock(mutex_);
    const bool due =
        queue_.empty() || spooledSinceLoad_ || std::chrono::steady_clock::now() - lastLoad >= kPollInterval;
    if (due)
        spooledSinceLoad_ = false;
    return due;
}

std::uint32_t DeliveryScheduler::AddLoaded(std::vector<LoadedMessage>& loaded, std::uint32_t loadedUpTo,
                                           std::uint32_t highest)
{
    std::lock_guard lock(mutex_);
    try {
        for (auto& entry : loaded) {
            const std::uint32_t id = entry.message->GetId();
            status_.Reserve(id);
            queue_.push_back(std::move(entry.message));
            status_.Publish(id, kStatusWaiting);
        }
        return highest;
    } catch (const std::bad_alloc&) {
        return queue_.empty() ? loadedUpTo : queue_.back()->GetId();
    }
}

void DeliveryScheduler::Flush()
{
    // The threads look at the queue again within one poll interval.
    std::lock_guard lock(mutex_);
    holds_.clear();
    for (const auto& message : queue_)
        flushed_.insert(message->GetId());
}

void DeliveryScheduler::Remove(std::uint32_t id)
{
    std::lock_guard lock(mutex_);
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [id](const auto& message) { return message->GetId() == id; }),
                 queue_.end());
    status_.Set(id, kStatusFailed);
}

void DeliveryScheduler::Clear()
{
    std::lock_guard lock(mutex_);
    queue_.clear();
    flushed_.clear();
    holds_.clear();
}

bool DeliveryScheduler::GrantWake()
{
    if (wakeTokens_ >= sessions_)
        return false;
    ++wakeTokens_;
    return true;
}

}  // namespace mailagent
