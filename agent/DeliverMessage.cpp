// One delivery attempt of one message, and the test mail built on it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "AgentLogTexts.h"
#include "BlindFields.h"
#include "AgentSettings.h"
#include "MailTransportAgent.h"
#include "NameServer.h"
#include "ServerProbe.h"
#include "SmtpMailer.h"

namespace mailagent {

namespace {

// Credentials are for the configured relay alone: with MX delivery they
// would go to whichever exchanger a recipient's domain names.
void HandOverAuthentication(SmtpMailer& mailer, bool useMxLookup, std::int32_t authType,
                            const std::string& userName, const std::string& password)
{
    if (authType == 0 || useMxLookup) {
        // An empty user name is what keeps the mailer from authenticating.
        mailer.SetUserName("");
        return;
    }
    mailer.SetUserName(userName);
    mailer.SetPassword(password);
    // Any other non-zero type still hands over the credentials, but leaves the mailer's
    // authentication type as it was constructed.
    if (authType == kAuthTypeLogin || authType == kAuthTypePlain)
        mailer.SetAuthType(authType);
}

// Turns the mailer's note on the login into the number the host gets; 0 means there is nothing to
// tell about the password.
std::int32_t PasswordNote(LoginNote login)
{
    switch (login) {
    case LoginNote::SentInClear:
        return kPasswordWentInClear;
    case LoginNote::Withheld:
        return kPasswordWithheld;
    case LoginNote::None:
        break;
    }
    return 0;
}

struct LeftOut {
    std::size_t recipientsOverLimit = 0;
    std::vector<std::string> attachments;
};

// Unreadable files and refused recipients are left out; the rest still goes.
// What was left out is returned, so that its loss is not silent.
LeftOut AddMessageParts(SmtpMailer& mailer, const QueuedMessage& message)
{
    LeftOut leftOut;
    for (const std::string& path : message.attachments) {
        if (!mailer.AddAttachment(path))
            leftOut.attachments.push_back(path);
    }
    std::size_t& overLimit = leftOut.recipientsOverLimit;
    // Empty texts are skipped without being counted, so a blank Cc entry does not raise the
    // over-limit log entry. The To recipient went to the mailer's constructor and is not counted
    // here.
    const auto add = [&](const std::string& text, std::int16_t kind) {
        if (!mailer.AddRecipient(text, kind) && !text.empty())
            ++overLimit;
    };
    for (const std::string& cc : message.cc)
        add(cc, kCc);
    for (const std::string& bcc : message.bcc)
        add(bcc, kBcc);
    return leftOut;
}

// Only the recipients an earlier attempt left pending are offered again;
// the header still shows everyone.
void OfferPending(SmtpMailer& mailer, const QueuedMessage& message)
{
    // An empty list sets no restriction: everyone is offered.
    if (!message.pendingRecipients.empty())
        mailer.OfferOnly(message.pendingRecipients);
}

// "Too many connections": a 4yz greeting says nothing about the message.
bool TurnedAwayAtConnect(const DeliveryOutcome& outcome)
{
    // A 421 greeting gives 4 and matches, a 554 gives 5 and is judged as an ordinary failure. The
    // origin check keeps out outcomes that did not come from the server.
    return outcome.stage == Stage::Greeting && outcome.origin == ReplyOrigin::Server &&
           outcome.code / 100 == 4;
}

// A session that reached a transaction was let in, with its login if any.
bool GotPastLogin(Stage stage)
{
    switch (stage) {
    case Stage::MailFrom:
    case Stage::RcptTo:
    case Stage::Data:
    case Stage::Message:
    case Stage::Quit:
    case Stage::Reset:
        return true;
    default:
        return false;
    }
}

// Lists each pending address once, in the order of the outcome, so that an address named in both
// To and Cc is not offered twice on the next attempt.
std::vector<std::string> StillPending(const DeliveryOutcome& outcome)
{
    std::vector<std::string> pending;
    for (const RecipientOutcome& recipient : outcome.recipients) {
        if (recipient.fate == RecipientFate::Pending &&
            std::find(pending.begin(), pending.end(), recipient.address) == pending.end())
            pending.push_back(recipient.address);
    }
    return pending;
}

}  // namespace

// Sorts an attempt into delivered, refused or retry, and updates the message for the next one.
// Accepted recipients add up over attempts, while the pending list is replaced. Say one of three
// accepts and two stay pending: Retry. If the next attempt refuses both, nothing is pending and
// the total is still 1, so the verdict is Delivered, with two refusals logged.
MailTransportAgent::Verdict MailTransportAgent::Judge(QueuedMessage& message,
                                                      const DeliveryOutcome& outcome,
                                                      const std::string& response)
{
    const std::uint32_t id = message.GetId();
    message.acceptedRecipients +=
        static_cast<std::uint32_t>(outcome.Count(RecipientFate::Accepted));
    message.pendingRecipients = StillPending(outcome);
    // An outcome without recipients also leaves nothing pending, but it settles nothing: the
    // session never got to them, so the message is retried.
    const bool settled = message.pendingRecipients.empty() && !outcome.recipients.empty();
    // When everyone is refused, this one entry stands for all of them, and the loop below is not
    // reached.
    if (settled && message.acceptedRecipients == 0) {
        SetStatus(id, kStatusFailed);
        LogText(Status_Error, RefusedText(id, message.to, message.subject, response));
        return Verdict::Refused;
    }
    for (const RecipientOutcome& recipient : outcome.recipients) {
        if (recipient.fate == RecipientFate::Refused)
            LogText(Status_Error, RecipientRefusedText(id, recipient.address, recipient.text));
    }
    if (settled) {
        SetStatus(id, kStatusDelivered);
        LogText(Status_Info, DeliveredText(id, message.to, message.subject));
        return Verdict::Delivered;
    }
    SetStatus(id, kStatusFailed);
    LogText(Status_Error, FailedText(id, message.to, message.subject, response));
    return Verdict::Retry;
}

std::string MailTransportAgent::ServerKey(const std::string& server, const QueuedMessage& message)
{
    if (!server.empty())
        return server;
    std::string domain = ExtractDomain(ParseAddress(message.to).second);
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return domain;
}

// Asks for a place among the sessions to one server. On true the caller must call ReleaseSession
// with the same key; on false the counts are unchanged.
bool MailTransportAgent::TakeSession(const std::string& key, Seat& seat)
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    ServerLoad& load = load_[key];
    // An allowance of 0 means no limit, so an expired one is simply cleared.
    if (load.allowed != 0 && now >= load.allowedUntil)
        load.allowed = 0;
    // The seat's own idle connection would be reused, not added, so it must not count against the
    // seat. With 2 allowed, 1 running and 1 idle, the owner of the idle one gets in (1 + 1 - 1 =
    // 1), while another seat is turned away (2).
    const std::size_t own = seat.idleFor == key ? 1 : 0;
    if (load.allowed != 0 && load.running + load.idleKept - own >= load.allowed)
        return false;
    // Must come before ForgetIdle, which erases an entry with nothing left to count; the session
    // just taken keeps it alive.
    ++load.running;
    // Running now: its kept connection is counted there, used or closed.
    if (!seat.idleFor.empty())
        ForgetIdle(seat);
    return true;
}

// Ends what TakeSession began. A connection still open moves from the running count to the idle
// one, and idleFor remembers under which key to take it off again. The entry goes only when it
// holds neither counts nor a limit, so load_ does not grow with each domain ever mailed.
void MailTransportAgent::ReleaseSession(const std::string& key, Seat& seat)
{
    std::lock_guard lock(mutex_);
    ServerLoad& load = load_[key];
    if (load.running > 0)
        --load.running;
    if (seat.kept.IsOpen()) {
        seat.idleFor = key;
        ++load.idleKept;
    } else if (load.running == 0 && load.allowed == 0 && load.idleKept == 0) {
        load_.erase(key);
    }
}

// To be called after anything that may have closed the kept connection; otherwise its idle count
// would go on taking a place under the server's limit.
void MailTransportAgent::ForgetClosedKept(Seat& seat)
{
    if (seat.kept.IsOpen())
        return;
    std::lock_guard lock(mutex_);
    if (!seat.idleFor.empty())
        ForgetIdle(seat);
}

// The caller must hold mutex_. Clearing idleFor makes sure that one connection is taken off the
// count only once, and it has to follow the lookup that uses it.
void MailTransportAgent::ForgetIdle(Seat& seat)
{
    const auto found = load_.find(seat.idleFor);
    seat.idleFor.clear();
    if (found == load_.end())
        return;
    ServerLoad& load = found->second;
    if (load.idleKept > 0)
        --load.idleKept;
    if (load.running == 0 && load.allowed == 0 && load.idleKept == 0)
        load_.erase(found);
}

// A connection kept idle by another session counts as one the server took.
bool MailTransportAgent::LowerSessions(const std::string& key)
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    ServerLoad& load = load_[key];
    // The caller's own session is still in `running`, so this must be called between TakeSession
    // and ReleaseSession; without it the unsigned subtraction would wrap. With 3 running and 1
    // idle, the limit becomes 3. If there are no others, a limit of 0 would read as none, so the
    // attempt counts as an ordinary failure instead.
    const std::size_t others = load.running - 1 + load.idleKept;
    if (others == 0)
        return false;
    load.allowed = others;
    load.allowedUntil = now + kFewerSessionsSeconds;
    return true;
}

MailTransportAgent::Verdict MailTransportAgent::DeliverOnce(
    const std::string& server, std::uint16_t port, std::int32_t authType,
    const std::string& userName, const std::string& password, const std::string& sender,
    QueuedMessage& message, std::string& response, std::stop_token cancel, LoginNote* login,
    KeptSession* kept)
{
    const bool useMxLookup = server.empty();
    // Without a configured server the mailer's server field names the name
    // server its MX lookup asks.
    const std::string serverField = useMxLookup ? SystemNameServer() : server;
    SmtpMailer mailer(message.to, sender, message.subject, message.body, serverField, port,
                      useMxLookup);
    HandOverAuthentication(mailer, useMxLookup, authType, userName, password);
    if (dialogue_.IsSet())
        mailer.SetTrace(&dialogue_);
    const LeftOut leftOut = AddMessageParts(mailer, message);
    if (!message.prebuilt.empty())
        mailer.SetPrebuiltMessage(HasBlindField(message.prebuilt) ? WithoutBlindFields(message.prebuilt)
                                                                  : message.prebuilt);
    if (leftOut.recipientsOverLimit != 0)
        LogText(Status_Error, RecipientsLeftOutText(message.GetId(), leftOut.recipientsOverLimit, kMaxRecipients));
    // Attachments stay referenced by path until delivery; one moved away
    // since Spool, or one that cannot be read, is told of, never silently
    // left out.
    for (const std::string& path : leftOut.attachments) {
        std::error_code error;
        const bool gone = !std::filesystem::exists(path, error) && !error;
        LogText(Status_Warning, gone ? AttachmentGoneText(message.GetId(), path)
                                     : AttachmentLeftOutText(message.GetId(), path));
    }
    OfferPending(mailer, message);
    // Recipients no SMTP path can hold are refused here with the cause, once:
    // unoffered, they are no longer pending after the attempt.
    const RecipientSort recipients = SortRecipients(message);
    for (const RecipientSort::Unusable& unusable : recipients.unusable)
        LogText(Status_Error, RecipientRefusedText(message.GetId(), unusable.shown, unusable.cause));
    if (!recipients.unusable.empty()) {
        if (recipients.usable.empty()) {
            response = recipients.unusable.front().cause;
            SetStatus(message.GetId(), kStatusFailed);
            LogText(Status_Error, RefusedText(message.GetId(), message.to, message.subject, response));
            return Verdict::Refused;
        }
        mailer.OfferOnly(recipients.usable);
    }

    const std::time_t started = clock_.Now();
    const std::size_t holdsBefore = kept != nullptr ? kept->HoldCount() : 0;
    mailer.Send(std::move(cancel), kept);
    response = mailer.GetResponse();
    const DeliveryOutcome& outcome = mailer.GetOutcome();
    if (kept != nullptr && TurnedAwayAtConnect(outcome) && LowerSessions(ServerKey(server, message)))
        return Verdict::Deferred;
    message.MarkAttempt(started);
    // Only the queue's sessions take turns at the login; a test mail may
    // carry other settings.
    if (kept != nullptr && GotPastLogin(outcome.stage))
        NoteLoginPassed();
    if (kept != nullptr && kept->HoldsEnd() && kept->HoldCount() != holdsBefore)
        return Verdict::Held;
    if (login != nullptr)
        *login = outcome.login;
    if (outcome.LoginRefused())
        HoldLogins();
    return Judge(message, outcome, response);
}

std::int32_t MailTransportAgent::DeliverMessage(const std::string& server, std::uint16_t port,
                                                std::int32_t authType, const std::string& userName,
                                                const std::string& password,
                                                const std::string& sender, QueuedMessage& message,
                                                std::string& response, std::stop_token cancel)
{
    // Without a kept session the verdict is neither Held nor Deferred, so -1 stands for a refusal
    // or a failure worth retrying.
    return DeliverOnce(server, port, authType, userName, password, sender, message, response,
                       std::move(cancel), nullptr, nullptr) == Verdict::Delivered
               ? 0
               : -1;
}

std::int32_t MailTransportAgent::SendTestMail(const std::string& server, std::int32_t port,
                                              std::int32_t authType, const std::string& userName,
                                              const std::string& password,
                                              const std::string& sender,
                                              const std::string& recipient,
                                              const std::string& subject, const std::string& body,
                                              std::string& response)
{
    QueuedMessage message;
    message.to = recipient;
    message.subject = subject;
    message.body = body;
    LoginNote login = LoginNote::None;
    // The port is cut to 16 bits here, so 65561 becomes 25. The empty stop token can never be
    // triggered: a test mail runs to its end even while the agent stops.
    const Verdict verdict = DeliverOnce(server, PortOf(port), authType, userName, password, sender,
                                        message, response, {}, &login, nullptr);
    // Kept for TestMailSentPasswordInClear, which answers for the latest test mail that finished.
    testMailLogin_.store(login);
    return verdict == Verdict::Delivered ? 0 : -1;
}

std::int32_t MailTransportAgent::TestMailSentPasswordInClear()
{
    return PasswordNote(testMailLogin_.load());
}

std::int32_t MailTransportAgent::CheckServer(const std::string& server, std::int32_t port,
                                             std::int32_t authType, const std::string& userName,
                                             const std::string& password,
                                             ServerCheckResult& result)
{
    // Clears whatever an earlier check left, as the early return below sets just one field.
    result = {};
    // With MX delivery no server is configured to check, and credentials
    // never go to an exchanger.
    if (server.empty()) {
        result.byMailExchangers = true;
        return 0;
    }
    SmtpMailer mailer(false, PortOf(port));
    mailer.SetServer(server);
    HandOverAuthentication(mailer, false, authType, userName, password);
    if (dialogue_.IsSet())
        mailer.SetTrace(&dialogue_);
    ServerProbe probe;
    mailer.Probe(probe);
    // Copied whether or not the probe passed, so that after -1 the caller can still see how far
    // the check got.
    result.reached = probe.reached;
    result.offers = std::move(probe.offers);
    result.tls = std::move(probe.tls);
    result.certificateVerified = probe.certificateVerified;
    result.loginDue = probe.loginDue;
    result.loggedIn = probe.loggedIn;
    result.passwordNote = PasswordNote(probe.outcome.login);
    result.response = mailer.GetResponse();
    return probe.passed ? 0 : -1;
}

// A mailer is given the trace only if an observer is set while it is being prepared, so an attempt
// already under way without one stays untraced.
std::int32_t MailTransportAgent::SetDialogueObserver(IDialogueObserver* observer)
{
    dialogue_.Set(observer);
    return 0;
}

}  // namespace mailagent
