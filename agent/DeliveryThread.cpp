// The delivery threads: each takes one message per pass from the front of
// the shared queue. A pass that delivered goes straight on to the next; after
// anything else the thread idles up to one poll interval. A thread that found
// the queue empty is woken early by a Spool or by another thread that took a
// message and left more behind; one that paces after a failure only by a stop.
#include <exception>
#include <new>
#include <utility>

#include "AgentLogTexts.h"
#include "MailTransportAgent.h"

namespace mailagent {

void MailTransportAgent::DeliveryLoop(std::stop_token cancel, std::size_t index)
{
    PassOutcome last = PassOutcome::Idle;
    while (true) {
        if (last != PassOutcome::Delivered && !WaitForNextPass(index))
            break;
        last = RunPass(cancel, index);
        std::lock_guard lock(mutex_);
        if (stopRequested_)
            break;
    }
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

MailTransportAgent::PassOutcome MailTransportAgent::RunPass(std::stop_token cancel,
                                                            std::size_t index)
{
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

    const std::time_t now = clock_.Now();
    if (message->IsExpired(expirationHours, now)) {
        const std::uint32_t id = message->GetId();
        LogText(Status_Error, ExpiredText(id));
        SetStatus(id, kStatusFailed);
        return PassOutcome::Idle;
    }
    const std::time_t lastAttempt = message->GetLastAttempt();
    if (lastAttempt != 0 && now - lastAttempt < kRetryWaitSeconds) {
        PutBack(std::move(message), true);
        return PassOutcome::Idle;
    }
    return Attempt(std::move(message), cancel);
}

MailTransportAgent::PassOutcome MailTransportAgent::Attempt(std::unique_ptr<QueuedMessage> message,
                                                            std::stop_token cancel)
{
    DeliverySettings copy;
    {
        std::lock_guard lock(mutex_);
        copy = settings_;
    }
    if (LoginsHeld(copy)) {
        PutBack(std::move(message), true);
        return PassOutcome::Idle;
    }
    const std::string& sender = message->sender.empty() ? copy.sender : message->sender;
    std::string response;
    try {
        const Verdict verdict =
            DeliverOnce(copy.serverName, copy.port, copy.authType, copy.userName, copy.password,
                        sender, *message, response, cancel, nullptr);
        if (verdict == Verdict::Delivered)
            return PassOutcome::Delivered;
        if (verdict == Verdict::Refused)
            return PassOutcome::Idle;
    } catch (const std::exception&) {
        // Out of memory inside the mailer: the host must not be taken down,
        // and the message is tried again like after any failure.
        SetStatus(message->GetId(), kStatusFailed);
    }
    PutBack(std::move(message), false);
    return PassOutcome::Idle;
}

void MailTransportAgent::HoldLogins()
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    loginRefusedAt_ = now;
}

bool MailTransportAgent::LoginsHeld(const DeliverySettings& settings)
{
    const bool logsIn = !settings.serverName.empty() && settings.authType != 0 &&
                        !settings.userName.empty();
    if (!logsIn)
        return false;
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    return loginRefusedAt_ != 0 && now - loginRefusedAt_ < kLoginRetryWaitSeconds;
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
