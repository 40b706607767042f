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
#include "Secrets.h"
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
        DeliveryScheduler& scheduler;
        ~Ended() { scheduler.ThreadEnded(); }
    } ended{scheduler_};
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
            if (!scheduler_.WaitForNextPass(index))
                break;
        }
        last = RunPass(cancel, index, seat);
        if (scheduler_.StopRequested())
            break;
    }
    // The server never saw the held message's end: it goes back undelivered,
    // as an attempt the stop cut, which is no failed one. A QUIT then would
    // be read as part of its text; any other kept connection ends with one.
    if (seat.kept.HoldsEnd())
        seat.kept.Drop();
    else
        seat.kept.Close();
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
    const Verdict verdict = attempt_.Judge(*seat.held, outcome, response, true);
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
        seat.outcomes.Add(queueFile_.Opened().RecordFinished(*message, outcome, WithoutLineEnd(response),
                                                 clock_.Now(), true));
        return verdict == Verdict::Delivered ? PassOutcome::Delivered : PassOutcome::Idle;
    }
    // An attempt cut short by a stop is no failure of the server's: the next
    // holder of the queue tries again at once, without a retry wait.
    if (!stopSource_.stop_requested())
        seat.outcomes.Add(queueFile_.Opened().RecordAttempt(*message, WithoutLineEnd(response)));
    PutBack(std::move(message), false);
    return PassOutcome::Idle;
}

MailTransportAgent::PassOutcome MailTransportAgent::RunPass(std::stop_token cancel,
                                                            std::size_t index, Seat& seat)
{
    queueFile_.Load();
    DeliveryScheduler::Next next = scheduler_.TakeNext(index);
    std::unique_ptr<QueuedMessage>& message = next.message;
    if (next.kind == DeliveryScheduler::Next::Kind::None)
        return PassOutcome::Idle;
    const std::uint32_t id = message->GetId();
    if (next.kind == DeliveryScheduler::Next::Kind::Expired) {
        LogText(Status_Error, ExpiredText(id));
        SetStatus(id, kStatusFailed);
        seat.outcomes.Add(queueFile_.Opened().RecordFinished(*message, MessageOutcome::Expired, {}, clock_.Now(), false));
        return PassOutcome::Idle;
    }
    if (next.kind == DeliveryScheduler::Next::Kind::NotYet) {
        PutBack(std::move(message), true);
        return PassOutcome::Idle;
    }
    if (!queueFile_.Opened().IsWaiting(id)) {
        // Removed from the queue by another process meanwhile.
        if (const auto state = queueFile_.Opened().State(id))
            SetStatus(id, state->status);
        return PassOutcome::Idle;
    }
    // Waiting for the very last outcome would put an fsync between every two
    // deliveries.
    queueFile_.Opened().WaitCommitted(seat.outcomes.Oldest());
    return Attempt(std::move(message), cancel, seat);
}

MailTransportAgent::PassOutcome MailTransportAgent::Attempt(std::unique_ptr<QueuedMessage> message,
                                                            std::stop_token cancel, Seat& seat)
{
    DeliverySettings copy;
    {
        std::lock_guard lock(settingsMutex_);
        copy = settings_;
    }
    // The attempt's copy of the password goes with the attempt.
    const SecretWipe wipe(copy.password);
    const bool moreWaiting = scheduler_.HasWaiting();
    if (copy.LogsIn() && logins_.Held()) {
        PutBack(std::move(message), true);
        return PassOutcome::Idle;
    }
    if (copy.LogsIn() && !FindLoginSecret(copy, message))
        return PassOutcome::Idle;
    const std::string key = DeliveryAttempt::ServerKey(copy.serverName, *message);
    // The server asked for fewer sessions: this one leaves the message to them.
    if (!servers_.Take(key, seat.idleFor)) {
        PutBack(std::move(message), false);
        return PassOutcome::Idle;
    }
    bool loginTurn = false;
    if (!MayLogIn(copy, loginTurn)) {
        servers_.Release(key, seat.kept.IsOpen(), seat.idleFor);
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
        verdict = attempt_.Run(copy.serverName, copy.port, copy.authMethod, copy.userName,
                              copy.password, sender, *message, response, cancel, nullptr,
                              &seat.kept,
                              UsesAccessToken(copy.authMethod) && copy.passwordCommand.empty() ? &secrets_
                                                                                               : nullptr);
        seat.kept.NoteUse(clock_.Now());
    } catch (const std::exception&) {
        // Out of memory inside the mailer: the host must not be taken down,
        // and the message is tried again like after any failure.
        SetStatus(message->GetId(), kStatusWaiting);
    }
    servers_.Release(key, seat.kept.IsOpen(), seat.idleFor);
    if (loginTurn)
        logins_.EndTurn();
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

void MailTransportAgent::ForgetClosedKept(Seat& seat)
{
    if (!seat.kept.IsOpen())
        servers_.ForgetIdle(seat.idleFor);
}

bool MailTransportAgent::FindLoginSecret(DeliverySettings& copy,
                                         std::unique_ptr<QueuedMessage>& message)
{
    const std::time_t now = clock_.Now();
    LoginSecret secret = secrets_.For(copy.authMethod, copy.password, copy.passwordCommand, now);
    const SecretWipe wipe(secret.value);
    if (!secret.commandErrors.empty())
        LogText(Status_Warning, PasswordCommandErrorsText(secret.commandErrors));
    if (secret.fault == SecretFault::None) {
        // A command's line or a token is held from now on, as a password is.
        KeepSecretsFromDumps();
        if (secret.refreshed)
            LogText(Status_Info, TokenRefreshedText(secret.expiresAt));
        WipeSecret(copy.password);
        copy.password = secret.value;
        return true;
    }
    LogText(Status_Error, NoLoginSecretText(secret.problem));
    // A dead sign-in or a failing command is a refused login: the hold keeps
    // them from being tried once a message. Out of reach is tried again
    // after the usual wait.
    if (secret.fault == SecretFault::NotNow)
        message->MarkAttempt(now);
    else
        logins_.Refused();
    PutBack(std::move(message), true);
    return false;
}

bool MailTransportAgent::MayLogIn(const DeliverySettings& settings, bool& taken)
{
    taken = false;
    return !settings.LogsIn() || logins_.TakeTurn(taken);
}

void MailTransportAgent::PutBack(std::unique_ptr<QueuedMessage> message, bool markWaiting)
{
    const std::uint32_t id = message->GetId();
    // The queue could not grow: the message is lost, but never silently.
    if (!scheduler_.PutBack(std::move(message), markWaiting))
        LogText(Status_Error, DroppedText(id));
}

}  // namespace mailagent
