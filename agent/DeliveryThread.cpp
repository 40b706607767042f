// The delivery threads: each takes one message per pass from the front of
// the shared queue. A pass that delivered goes straight on to the next; after
// anything else the thread idles up to one poll interval. A thread that found
// the queue empty is woken early by a Spool or by another thread that took a
// message and left more behind; one that paces after a failure only by a stop.
// What was spooled, here or by another process, is loaded from the store at
// least once a poll interval, and every outcome is recorded there.
#include <exception>
#include <new>
#include <utility>

#include "AgentLogTexts.h"
#include "MailTransportAgent.h"

namespace mailagent {
namespace {

// The reply as kept for the host: without the line end the server sent.
std::string WithoutLineEnd(std::string response)
{
    while (!response.empty() && (response.back() == '\n' || response.back() == '\r'))
        response.pop_back();
    return response;
}

}  // namespace

void MailTransportAgent::DeliveryLoop(std::stop_token cancel, std::size_t index)
{
    // Counted out last, after the kept session's QUIT, so that a stop that
    // waits for the threads sees them wholly done.
    struct Ended {
        MailTransportAgent& agent;
        ~Ended()
        {
            {
                std::lock_guard lock(agent.mutex_);
                --agent.runningThreads_;
            }
            agent.threadsEnded_.notify_all();
        }
    } ended{*this};
    Seat seat(cancel);
    PassOutcome last = PassOutcome::Idle;
    while (true) {
        // A held end of data waits for this thread's next message only.
        if (last != PassOutcome::Held && seat.kept.HoldsEnd()) {
            seat.kept.FlushHeld();
            ForgetClosedKept(seat);
            ConcludeHeld(seat);
        }
        if (last == PassOutcome::Idle) {
            CloseIfIdle(seat.kept);
            ForgetClosedKept(seat);
            if (!WaitForNextPass(index))
                break;
        }
        last = RunPass(cancel, index, seat);
        std::lock_guard lock(mutex_);
        if (stopRequested_)
            break;
    }
    // The server never saw the held message's end: it goes back undelivered,
    // as an attempt the stop cut, which is no failed one.
    seat.kept.Drop();
    ForgetClosedKept(seat);
    DeliveryOutcome unsent;
    std::string response;
    seat.kept.TakeSettled(unsent, response);
    if (seat.held)
        PutBack(std::move(seat.held), true);
}

void MailTransportAgent::ConcludeHeld(Seat& seat)
{
    DeliveryOutcome outcome;
    std::string response;
    if (!seat.kept.TakeSettled(outcome, response) || !seat.held)
        return;
    const Verdict verdict = Judge(*seat.held, outcome, response);
    Conclude(std::move(seat.held), verdict, response, seat);
}

MailTransportAgent::PassOutcome MailTransportAgent::Conclude(
    std::unique_ptr<QueuedMessage> message, Verdict verdict, const std::string& response,
    Seat& seat)
{
    if (verdict == Verdict::Delivered || verdict == Verdict::Refused) {
        // Out of the queue, in the same commit as the outcome.
        const MessageOutcome outcome =
            verdict == Verdict::Delivered ? MessageOutcome::Delivered : MessageOutcome::Refused;
        seat.outcomes.Add(store_->RecordFinished(*message, outcome, WithoutLineEnd(response),
                                                 clock_.Now(), true));
        return verdict == Verdict::Delivered ? PassOutcome::Delivered : PassOutcome::Idle;
    }
    // An attempt cut short by a stop is no failure of the server's: the next
    // holder of the queue tries again at once, without a retry wait.
    if (!stopSource_.stop_requested())
        seat.outcomes.Add(store_->RecordAttempt(*message, kStatusFailed, WithoutLineEnd(response)));
    PutBack(std::move(message), false);
    return PassOutcome::Idle;
}

bool MailTransportAgent::WaitForNextPass(std::size_t index)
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
        clock_.Wait(workAvailable_, lock, kPollInterval,
                    [this] { return stopRequested_ || wakeTokens_ > 0; });
        --emptyWaiters_;
        if (wakeTokens_ > 0)
            --wakeTokens_;
    } else {
        clock_.Wait(wakeup_, lock, kPollInterval, [this] { return stopRequested_; });
    }
    return !stopRequested_;
}

void MailTransportAgent::LoadFromStore()
{
    QueueStore* store = store_.get();
    // One thread loads at a time. One that waited here looks again, as a
    // Spool may have committed while the other was reading.
    std::unique_lock loading(loadMutex_);
    if (store == nullptr || !store->TryHoldDelivery())
        return;
    deliversHere_ = true;
    {
        std::lock_guard lock(mutex_);
        const bool due = queue_.empty() || spooledSinceLoad_ ||
                         std::chrono::steady_clock::now() - lastLoad_ >= kPollInterval;
        if (!due)
            return;
        spooledSinceLoad_ = false;
    }
    lastLoad_ = std::chrono::steady_clock::now();
    std::vector<LoadedMessage> loaded;
    std::uint32_t highest = loadedUpTo_;
    const bool read = store->LoadWaiting(loadedUpTo_, loaded, highest);
    for (const QueueStore::DamageNote& note : store->TakeDamageNotes())
        LogText(Status_Error, DamagedRowText(note.id, note.damage));
    if (!read)
        return;  // read again next time
    // The loading thread takes the first next; taking it wakes another
    // thread when more are left, as for any message.
    std::lock_guard lock(mutex_);
    try {
        for (auto& entry : loaded) {
            const std::uint32_t id = entry.message->GetId();
            status_.Reserve(id);
            queue_.push_back(std::move(entry.message));
            status_.Publish(id, entry.status);
        }
        loadedUpTo_ = highest;
    } catch (const std::bad_alloc&) {
        // What did not fit waits in the store for the next load.
        if (!queue_.empty())
            loadedUpTo_ = queue_.back()->GetId();
    }
}

bool MailTransportAgent::TakeFlushMark(std::uint32_t id)
{
    std::lock_guard lock(mutex_);
    return flushed_.erase(id) != 0;
}

MailTransportAgent::PassOutcome MailTransportAgent::RunPass(std::stop_token cancel,
                                                            std::size_t index, Seat& seat)
{
    LoadFromStore();
    std::unique_ptr<QueuedMessage> message;
    std::int32_t expirationHours = 0;
    bool wakeAnother = false;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || index >= sessions_)
            return PassOutcome::Idle;
        message = std::move(queue_.front());
        queue_.pop_front();
        expirationHours = expirationHours_;
        wakeAnother = !queue_.empty() && emptyWaiters_ > wakeTokens_ && GrantWake();
    }
    if (wakeAnother)
        workAvailable_.notify_one();

    const std::uint32_t id = message->GetId();
    const std::time_t now = clock_.Now();
    if (message->IsExpired(expirationHours, now)) {
        LogText(Status_Error, ExpiredText(id));
        SetStatus(id, kStatusFailed);
        seat.outcomes.Add(store_->RecordFinished(*message, MessageOutcome::Expired, {}, now, false));
        return PassOutcome::Idle;
    }
    const std::time_t lastAttempt = message->GetLastAttempt();
    if (lastAttempt != 0 && now - lastAttempt < kRetryWaitSeconds && !TakeFlushMark(id)) {
        PutBack(std::move(message), true);
        return PassOutcome::Idle;
    }
    if (!store_->IsWaiting(id)) {
        // Removed from the queue by another process meanwhile.
        if (const auto state = store_->State(id))
            SetStatus(id, state->status);
        return PassOutcome::Idle;
    }
    // Waiting for the very last outcome would put an fsync between every two
    // deliveries.
    store_->WaitCommitted(seat.outcomes.Oldest());
    return Attempt(std::move(message), cancel, seat);
}

MailTransportAgent::PassOutcome MailTransportAgent::Attempt(std::unique_ptr<QueuedMessage> message,
                                                            std::stop_token cancel, Seat& seat)
{
    DeliverySettings copy;
    bool moreWaiting = false;
    {
        std::lock_guard lock(mutex_);
        copy = settings_;
        moreWaiting = !queue_.empty();
    }
    if (LoginsHeld(copy)) {
        PutBack(std::move(message), true);
        return PassOutcome::Idle;
    }
    const std::string key = ServerKey(copy.serverName, *message);
    // The server asked for fewer sessions: this one leaves the message to them.
    if (!TakeSession(key, seat)) {
        PutBack(std::move(message), false);
        return PassOutcome::Idle;
    }
    bool loginTurn = false;
    if (!TakeLoginTurn(copy, loginTurn)) {
        ReleaseSession(key, seat);
        PutBack(std::move(message), false);
        return PassOutcome::Idle;
    }
    CloseIfIdle(seat.kept);
    // Only the relay's messages all go one way; an exchanger may differ.
    seat.kept.AllowHoldingEnd(moreWaiting && !copy.serverName.empty());
    seat.kept.SetTrace(dialogue_.IsSet() ? &dialogue_ : nullptr);
    const std::string& sender = message->sender.empty() ? copy.sender : message->sender;
    std::string response;
    Verdict verdict = Verdict::Retry;
    try {
        verdict = DeliverOnce(copy.serverName, copy.port, copy.authType, copy.userName,
                              copy.password, sender, *message, response, cancel, nullptr,
                              &seat.kept);
        seat.kept.NoteUse(clock_.Now());
    } catch (const std::exception&) {
        // Out of memory inside the mailer: the host must not be taken down,
        // and the message is tried again like after any failure.
        SetStatus(message->GetId(), kStatusFailed);
    }
    ReleaseSession(key, seat);
    if (loginTurn)
        EndLoginTurn();
    ConcludeHeld(seat);
    if (verdict == Verdict::Held) {
        seat.held = std::move(message);
        return PassOutcome::Held;
    }
    if (verdict == Verdict::Deferred) {
        PutBack(std::move(message), false);
        return PassOutcome::Idle;
    }
    return Conclude(std::move(message), verdict, response, seat);
}

void MailTransportAgent::CloseIfIdle(KeptSession& kept)
{
    if (kept.IsOpen() && clock_.Now() - kept.LastUse() >= kIdleSessionSeconds)
        kept.Close();
}

void MailTransportAgent::HoldLogins()
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    loginRefusedAt_ = now;
    // The password that once passed may have been changed on the server.
    loginPassed_ = false;
}

bool MailTransportAgent::LoginsHeld(const DeliverySettings& settings)
{
    if (!settings.LogsIn())
        return false;
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    return loginRefusedAt_ != 0 && now - loginRefusedAt_ < kLoginRetryWaitSeconds;
}

bool MailTransportAgent::TakeLoginTurn(const DeliverySettings& settings, bool& taken)
{
    taken = false;
    if (!settings.LogsIn())
        return true;
    std::lock_guard lock(mutex_);
    if (loginPassed_)
        return true;
    if (loginTurnTaken_)
        return false;
    loginTurnTaken_ = taken = true;
    return true;
}

void MailTransportAgent::EndLoginTurn()
{
    std::lock_guard lock(mutex_);
    loginTurnTaken_ = false;
}

void MailTransportAgent::NoteLoginPassed()
{
    std::lock_guard lock(mutex_);
    loginPassed_ = true;
}

void MailTransportAgent::PutBack(std::unique_ptr<QueuedMessage> message, bool markWaiting)
{
    const std::uint32_t id = message->GetId();
    {
        std::lock_guard lock(mutex_);
        try {
            queue_.push_back(std::move(message));
            if (markWaiting)
                status_.Set(id, kStatusWaiting);
            return;
        } catch (const std::bad_alloc&) {
            status_.Set(id, kStatusFailed);
        }
    }
    // The queue could not grow: the message is lost, but never silently.
    LogText(Status_Error, DroppedText(id));
}

}  // namespace mailagent
