// The delivery threads: each takes one due message per pass from the front
// of the shared queue. A pass that delivered goes straight on to the next;
// after anything else the thread sleeps until the scheduler has something
// for it (a message due or spooled, the stop) or its kept connection is to
// close. What was spooled, here or by another process, is loaded from the
// store when the scheduler says so, and every outcome is recorded there.
#include "DeliveryWorker.h"

#include <exception>
#include <new>
#include <utility>

#include "AgentLogTexts.h"
#include "Secrets.h"
#include "mailagent.h"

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

void DeliveryWorker::Run()
{
    // A thread is started for work waiting: its first pass goes at once.
    PassOutcome last = PassOutcome::Delivered;
    while (true) {
        // A held end of data waits for this thread's next message only.
        if (last != PassOutcome::Held && kept_.HoldsEnd()) {
            kept_.FlushHeld();
            ForgetClosedKept();
            ConcludeHeld();
        }
        if (last == PassOutcome::Idle) {
            CloseIfIdle();
            ForgetClosedKept();
            // A message another session could not take for this thread's
            // kept connection goes on it; not again after this thread was
            // turned away itself.
            if (!idleFor_.empty() && !turnedAway_)
                parts_.scheduler.OfferParked(idleFor_);
            if (!parts_.scheduler.WaitForNextPass(index_, KeptUntil()))
                break;
        }
        last = RunPass();
        if (parts_.scheduler.StopRequested())
            break;
    }
    // The server never saw the held message's end: it goes back undelivered,
    // as an attempt the stop cut, which is no failed one. A QUIT then would
    // be read as part of its text; any other kept connection ends with one.
    if (kept_.HoldsEnd())
        kept_.Drop();
    else
        kept_.Close();
    ForgetClosedKept();
    DeliveryOutcome unsent;
    std::string response;
    kept_.TakeSettled(unsent, response);
    if (held_)
        PutBack(std::move(held_), true);
}

void DeliveryWorker::ConcludeHeld()
{
    DeliveryOutcome outcome;
    std::string response;
    if (!kept_.TakeSettled(outcome, response) || !held_)
        return;
    NoteOutcome(held_->noticeNotes, outcome, parts_.settings.ServerName(), parts_.clock.Now());
    const Verdict verdict = parts_.attempt.Judge(*held_, outcome, response, true);
    Conclude(std::move(held_), verdict, response);
}

DeliveryWorker::PassOutcome DeliveryWorker::Conclude(std::unique_ptr<SpooledMessage> message, Verdict verdict,
                                                      const std::string& response)
{
    if (verdict == Verdict::Delivered || verdict == Verdict::Refused) {
        // Out of the queue, in the same commit as the outcome.
        const MessageOutcome outcome =
            verdict == Verdict::Delivered ? MessageOutcome::Delivered : MessageOutcome::Refused;
        parts_.notices.Ended(*message, SenderOf(*message), false);
        outcomes_.Add(parts_.queueFile.Opened().RecordFinished(*message, outcome, WithoutLineEnd(response),
                                                 parts_.clock.Now(), true));
        ++message->attempts;
        Tell(*message, outcome, WithoutLineEnd(response));
        return verdict == Verdict::Delivered ? PassOutcome::Delivered : PassOutcome::Idle;
    }
    // An attempt cut short by a stop is no failure of the server's: the next
    // holder of the queue tries again at once, without a retry wait.
    if (!cancel_.stop_requested()) {
        parts_.notices.Waits(*message, SenderOf(*message));
        outcomes_.Add(parts_.queueFile.Opened().RecordAttempt(*message, WithoutLineEnd(response)));
        ++message->attempts;
        Tell(*message, MessageOutcome::Waiting, WithoutLineEnd(response));
    }
    PutBack(std::move(message), false);
    return PassOutcome::Idle;
}

DeliveryWorker::PassOutcome DeliveryWorker::RunPass()
{
    parts_.queueFile.Load();
    DeliveryScheduler::Next next = parts_.scheduler.TakeNext(index_);
    std::unique_ptr<SpooledMessage>& message = next.message;
    if (next.kind == DeliveryScheduler::Next::Kind::None)
        return PassOutcome::Idle;
    const std::uint32_t id = message->GetId();
    if (next.kind == DeliveryScheduler::Next::Kind::Expired) {
        Log(Status_Error, ExpiredText(id));
        if (IsNullSender(message->sender))
            Log(Status_Warning, NoticeExpiredText(id, message->to));
        parts_.status.Set(id, kStatusFailed);
        parts_.notices.Ended(*message, SenderOf(*message), true);
        outcomes_.Add(parts_.queueFile.Opened().RecordFinished(*message, MessageOutcome::Expired, {}, parts_.clock.Now(), false));
        Tell(*message, MessageOutcome::Expired, {});
        return PassOutcome::Idle;
    }
    if (!parts_.queueFile.Opened().IsWaiting(id)) {
        // Removed from the queue by another process meanwhile.
        if (const auto state = parts_.queueFile.Opened().State(id))
            parts_.status.Set(id, state->status);
        return PassOutcome::Idle;
    }
    // Waiting for the very last outcome would put an fsync between every two
    // deliveries.
    parts_.queueFile.Opened().WaitCommitted(outcomes_.Oldest());
    return Attempt(std::move(message));
}

DeliveryWorker::PassOutcome DeliveryWorker::Attempt(std::unique_ptr<SpooledMessage> message)
{
    // A connection kept for the old settings is not one for the new.
    if (parts_.settingsSource.RefreshIfChanged())
        kept_.Close();
    DeliverySettings copy = parts_.settings.Get();
    // The attempt's copy of the password goes with the attempt.
    const SecretWipe wipe(copy.password);
    const bool moreWaiting = parts_.scheduler.HasDue();
    if (copy.LogsIn() && parts_.logins.Held()) {
        PutBack(std::move(message), true, parts_.logins.HeldUntil());
        return PassOutcome::Idle;
    }
    if (copy.LogsIn() && !FindLoginSecret(copy, message))
        return PassOutcome::Idle;
    const std::string key = DeliveryAttempt::ServerKey(copy.serverName, *message);
    const std::string route = DeliveryAttempt::RouteOf(copy.serverName, copy.port, *message);
    // Its server is marked down: no attempt, and nothing to tell per message.
    const ServerAvailability::Turn turn = parts_.availability.Ask(route);
    if (turn.kind == ServerAvailability::Turn::Kind::Wait) {
        // Held until the route's next try; the probe's end lifts the hold
        // sooner. Not parked for a session: a session ending elsewhere says
        // nothing of this server, and would send the message round again.
        const std::time_t now = parts_.clock.Now();
        const std::time_t next = parts_.availability.NextTry(route);
        PutBack(std::move(message), true, next > now ? next : now + kFewerSessionsSeconds);
        return PassOutcome::Idle;
    }
    // A probe that ends without a word on the server hands the turn on, to
    // the messages held for its word too.
    struct ProbeEnd {
        ServerAvailability& availability;
        DeliveryScheduler& scheduler;
        const std::string& route;
        std::uint64_t ticket;
        ~ProbeEnd()
        {
            if (ticket != 0 && availability.EndProbe(route, ticket))
                scheduler.LiftHolds();
        }
    } probeEnd{parts_.availability, parts_.scheduler, route, turn.ticket};
    // The server asked for fewer sessions: this one leaves the message to them.
    turnedAway_ = !parts_.servers.Take(key, idleFor_);
    if (turnedAway_) {
        WaitForASession(std::move(message), key);
        return PassOutcome::Idle;
    }
    bool loginTurn = false;
    if (!MayLogIn(copy, loginTurn)) {
        parts_.servers.Release(key, kept_.IsOpen(), idleFor_);
        parts_.scheduler.SessionFreed();
        WaitForASession(std::move(message), key);
        return PassOutcome::Idle;
    }
    CloseIfIdle();
    // Only the relay's messages all go one way; an exchanger may differ.
    kept_.AllowHoldingEnd(moreWaiting && !copy.serverName.empty());
    kept_.SetTrace(parts_.dialogue.IsSet() ? &parts_.dialogue : nullptr);
    const std::string& sender = message->sender.empty() ? copy.sender : message->sender;
    std::string response;
    Verdict verdict = Verdict::Retry;
    struct Observer final : ReachObserver {
        DeliveryWorker& worker;
        const std::string& route;
        const DeliverySettings& settings;
        std::uint64_t ticket;
        Observer(DeliveryWorker& owner, const std::string& name, const DeliverySettings& used, std::uint64_t probe)
            : worker(owner), route(name), settings(used), ticket(probe)
        {
        }
        void Found(const ServerReach& reach) override
        {
            worker.NoteReach(route, ticket, reach, settings.serverName, settings.port);
        }
    } reach(*this, route, copy, turn.ticket);
    try {
        verdict = parts_.attempt.Run(copy.serverName, copy.port, copy.authMethod, copy.userName,
                              copy.password, sender, *message, response, cancel_, nullptr,
                              &kept_,
                              UsesAccessToken(copy.authMethod) && copy.passwordCommand.empty() ? &parts_.secrets
                                                                                               : nullptr,
                              &reach);
        kept_.NoteUse(parts_.clock.Now());
    } catch (const std::exception&) {
        // Out of memory inside the mailer: the host must not be taken down,
        // and the message is tried again like after any failure.
        parts_.status.Set(message->GetId(), kStatusWaiting);
    }
    parts_.servers.Release(key, kept_.IsOpen(), idleFor_);
    if (loginTurn)
        parts_.logins.EndTurn();
    // What waited for this session or its login turn may go now.
    parts_.scheduler.SessionFreed();
    ConcludeHeld();
    if (verdict == Verdict::Held) {
        held_ = std::move(message);
        return PassOutcome::Held;
    }
    if (verdict == Verdict::Deferred) {
        turnedAway_ = true;
        WaitForASession(std::move(message), key);
        return PassOutcome::Idle;
    }
    return Conclude(std::move(message), verdict, response);
}

void DeliveryWorker::NoteReach(const std::string& route, std::uint64_t ticket, const ServerReach& reach,
                               const std::string& server, std::uint16_t port)
{
    if (reach.kind == ServerReach::Kind::Unreachable && parts_.availability.Unreachable(route)) {
        Log(Status_Warning, ServerUnreachableText(route, reach.reason, WaitingFor(route, server, port) + 1,
                                                  parts_.availability.NextTry(route)));
    } else if (reach.kind == ServerReach::Kind::Lost) {
        parts_.availability.Suspect(route);
    } else if (reach.kind == ServerReach::Kind::Answered) {
        const ServerAvailability::Back back = parts_.availability.Reached(route, ticket);
        // What waited for its word goes now.
        if (back != ServerAvailability::Back::Unchanged)
            parts_.scheduler.LiftHolds();
        if (back == ServerAvailability::Back::Told)
            Log(Status_Info, ServerAnswersText(route, WaitingFor(route, server, port)));
    }
}

// Besides the message of the attempt. Every waiting message goes to the
// relay, loaded or not; with MX delivery those loaded are counted.
std::size_t DeliveryWorker::WaitingFor(const std::string& route, const std::string& server, std::uint16_t port)
{
    if (!server.empty()) {
        const std::size_t all = parts_.queueFile.Opened().CountWaiting();
        return all > 0 ? all - 1 : 0;
    }
    return parts_.scheduler.CountWaiting(
        [&](const SpooledMessage& message) { return DeliveryAttempt::RouteOf(server, port, message) == route; });
}

void DeliveryWorker::CloseIfIdle()
{
    if (kept_.IsOpen() && parts_.clock.Now() - kept_.LastUse() >= kIdleSessionSeconds)
        kept_.Close();
}

void DeliveryWorker::ForgetClosedKept()
{
    if (kept_.IsOpen() || idleFor_.empty())
        return;
    parts_.servers.ForgetIdle(idleFor_);
    parts_.scheduler.SessionFreed();
}

std::optional<std::time_t> DeliveryWorker::KeptUntil()
{
    if (!kept_.IsOpen())
        return std::nullopt;
    return kept_.LastUse() + kIdleSessionSeconds;
}

void DeliveryWorker::WaitForASession(std::unique_ptr<SpooledMessage> message, const std::string& key,
                                     std::time_t latest)
{
    const std::uint32_t id = message->GetId();
    // A server's lowered count lasts kFewerSessionsSeconds at the most.
    if (latest == 0)
        latest = parts_.clock.Now() + kFewerSessionsSeconds;
    if (!parts_.scheduler.PutBackUntilSessionFreed(std::move(message), key, latest))
        Log(Status_Error, DroppedText(id));
}

bool DeliveryWorker::FindLoginSecret(DeliverySettings& copy, std::unique_ptr<SpooledMessage>& message)
{
    const std::time_t now = parts_.clock.Now();
    LoginSecret secret = parts_.secrets.For(copy.authMethod, copy.password, copy.passwordCommand, now);
    const SecretWipe wipeSecret(secret.value);
    if (!secret.commandErrors.empty())
        Log(Status_Warning, PasswordCommandErrorsText(secret.commandErrors));
    if (secret.fault == SecretFault::None) {
        // A command's line or a token is held from now on, as a password is.
        KeepSecretsFromDumps();
        if (secret.refreshed)
            Log(Status_Info, TokenRefreshedText(secret.expiresAt));
        WipeSecret(copy.password);
        copy.password = secret.value;
        return true;
    }
    Log(Status_Error, NoLoginSecretText(secret.problem));
    // A dead sign-in or a failing command is a refused login: the hold keeps
    // them from being tried once a message. Out of reach is tried again
    // after the usual wait.
    if (secret.fault == SecretFault::NotNow)
        message->MarkAttempt(now);
    else
        parts_.logins.Refused();
    PutBack(std::move(message), true);
    return false;
}

bool DeliveryWorker::MayLogIn(const DeliverySettings& settings, bool& taken)
{
    taken = false;
    return !settings.LogsIn() || parts_.logins.TakeTurn(taken);
}

void DeliveryWorker::PutBack(std::unique_ptr<SpooledMessage> message, bool markWaiting, std::time_t notBefore)
{
    const std::uint32_t id = message->GetId();
    // The queue could not grow: the message is lost, but never silently.
    if (!parts_.scheduler.PutBack(std::move(message), markWaiting, notBefore))
        Log(Status_Error, DroppedText(id));
}

void DeliveryWorker::Tell(const SpooledMessage& message, MessageOutcome outcome, const std::string& response)
{
    MessageState state;
    state.id = message.GetId();
    state.outcome = outcome;
    state.status = outcome == MessageOutcome::Delivered ? kStatusDelivered
                   : outcome == MessageOutcome::Waiting  ? kStatusWaiting
                                                         : kStatusFailed;
    state.attempts = message.attempts;
    state.spooledAt = message.arrival;
    state.firstAttempt = message.GetFirstAttempt();
    state.lastAttempt = message.GetLastAttempt();
    if (outcome == MessageOutcome::Waiting)
        state.nextAttempt = state.lastAttempt != 0 ? state.lastAttempt + kRetryWaitSeconds : state.spooledAt;
    state.to = message.to;
    state.subject = message.subject;
    if (outcome == MessageOutcome::Waiting)
        state.pendingRecipients = message.pendingRecipients;
    state.lastResponse = response;
    try {
        parts_.changes.Publish(std::move(state));
    } catch (const std::bad_alloc&) {
        // Untold, the host still reads the state through GetStates.
    }
}

std::string DeliveryWorker::SenderOf(const SpooledMessage& message) const
{
    return message.sender.empty() ? parts_.settings.Sender() : message.sender;
}

void DeliveryWorker::Log(Enum_Status severity, const std::string& text)
{
    if (parts_.log != nullptr)
        parts_.log->Print_Out(severity, "%s", text.c_str());
}

}  // namespace mailagent
