// The delivery thread: one message per pass from the front of the queue.
// A pass that delivered goes straight on to the next; after anything else the
// thread idles up to one poll interval, woken early by a Spool into an empty
// queue or by a stop request.
#include <exception>
#include <new>
#include <utility>

#include "AgentLogTexts.h"
#include "MailTransportAgent.h"

namespace mailagent {

void MailTransportAgent::DeliveryLoop(std::stop_token cancel)
{
    PassOutcome last = PassOutcome::Idle;
    while (true) {
        if (last != PassOutcome::Delivered && !WaitForNextPass())
            break;
        last = RunPass(cancel);
        std::lock_guard lock(mutex_);
        if (stopRequested_)
            break;
    }
}

bool MailTransportAgent::WaitForNextPass()
{
    std::unique_lock lock(mutex_.Native());
    clock_.Wait(wakeup_, lock, kPollInterval, [this] { return stopRequested_ || wakeRequested_; });
    wakeRequested_ = false;
    return !stopRequested_;
}

MailTransportAgent::PassOutcome MailTransportAgent::RunPass(std::stop_token cancel)
{
    std::unique_ptr<QueuedMessage> message;
    std::int32_t expirationHours = 0;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return PassOutcome::Idle;
        message = std::move(queue_.front());
        queue_.pop_front();
        expirationHours = expirationHours_;
    }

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
    const std::string& sender = message->sender.empty() ? copy.sender : message->sender;
    std::string response;
    try {
        if (DeliverMessage(copy.serverName, copy.port, copy.authType, copy.userName,
                           copy.password, sender, *message, response, cancel) == 0)
            return PassOutcome::Delivered;
    } catch (const std::exception&) {
        // Out of memory inside the mailer: the host must not be taken down,
        // and the message is tried again like after any failure.
        SetStatus(message->GetId(), kStatusFailed);
    }
    PutBack(std::move(message), false);
    return PassOutcome::Idle;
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
