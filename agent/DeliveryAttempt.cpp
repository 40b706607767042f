#include "DeliveryAttempt.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "AgentLogTexts.h"
#include "BlindFields.h"
#include "AgentSettings.h"
#include "Judge.h"
#include "LoginRefusalHints.h"
#include "NameServer.h"
#include "NoticePolicy.h"
#include "SaslMechanisms.h"
#include "RecipientSort.h"
#include "SmtpMailer.h"
#include "mailagent.h"

namespace mailagent {

namespace {

// The mailer's number of each mechanism.
std::int32_t MailerAuthType(AuthMethod method)
{
    switch (method) {
    case AuthMethod::Plain:
        return kAuthTypePlain;
    case AuthMethod::XOAuth2:
        return kAuthTypeXOAuth2;
    case AuthMethod::OAuthBearer:
        return kAuthTypeOAuthBearer;
    default:
        return kAuthTypeLogin;
    }
}

}  // namespace

// With MX delivery credentials would go to whichever exchanger a
// recipient's domain names.
void HandOverAuthentication(SmtpMailer& mailer, bool useMxLookup, AuthMethod method,
                            const std::string& userName, const std::string& password)
{
    if (method == AuthMethod::None || useMxLookup) {
        // An empty user name is what keeps the mailer from authenticating.
        mailer.SetUserName("");
        return;
    }
    mailer.SetUserName(userName);
    mailer.SetPassword(password);
    mailer.SetAuthType(MailerAuthType(method));
}

std::string_view RefusalHint(const DeliveryOutcome& outcome)
{
    if (outcome.origin != ReplyOrigin::Server || !IsLoginStage(outcome.stage))
        return {};
    return LoginRefusalHint(outcome.code, outcome.text);
}

namespace {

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
    if (!message.pendingRecipients.empty())
        mailer.OfferOnly(message.pendingRecipients);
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

ServerReach ReachOf(const DeliveryOutcome& outcome)
{
    using Kind = ServerReach::Kind;
    const bool unreachable =
        outcome.stage == Stage::Connect
            ? outcome.origin == ReplyOrigin::Mailer && outcome.local.cause == LocalCause::ConnectFailed
            : outcome.stage == Stage::Greeting &&
                  (outcome.origin == ReplyOrigin::Mailer || ReplyClass(outcome.code) == kTransientClass);
    const bool broken = outcome.origin == ReplyOrigin::Mailer && (outcome.local.cause == LocalCause::SendBroke ||
                                                                  outcome.local.cause == LocalCause::ReceiveBroke);
    if (!unreachable && outcome.stage == Stage::Connect)
        return {Kind::Unknown, {}};
    if (!unreachable)
        return {broken && outcome.stage != Stage::Quit ? Kind::Lost : Kind::Answered, {}};
    // The failure's own words, without the mailer's fixed text around them.
    const std::string& detail = outcome.local.detail;
    if (outcome.origin == ReplyOrigin::Server || detail.empty())
        return {Kind::Unreachable, OneLine(OutcomeText(outcome))};
    const bool saysWhere = outcome.stage == Stage::Connect || detail.find("greeting") != std::string::npos;
    return {Kind::Unreachable, OneLine(saysWhere ? detail : "no greeting: " + detail)};
}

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

Verdict DeliveryAttempt::Judge(QueuedMessage& message, const DeliveryOutcome& outcome,
                               const std::string& response, bool queued)
{
    const std::uint32_t id = message.GetId();
    message.acceptedRecipients +=
        static_cast<std::uint32_t>(outcome.Count(RecipientFate::Accepted));
    message.pendingRecipients = StillPending(outcome);
    refusals_.Add(id, static_cast<std::uint32_t>(outcome.Count(RecipientFate::Refused)));
    const bool settled = message.pendingRecipients.empty() && !outcome.recipients.empty();
    if (settled && message.acceptedRecipients == 0) {
        status_.Set(id, kStatusFailed);
        Log(Status_Error, RefusedText(id, message.to, message.subject, response));
        return Verdict::Refused;
    }
    for (const RecipientOutcome& recipient : outcome.recipients) {
        if (recipient.fate == RecipientFate::Refused)
            Log(Status_Error, RecipientRefusedText(id, recipient.address, OneLine(RecipientOutcomeText(recipient))));
    }
    if (settled) {
        status_.Set(id, kStatusDelivered);
        Log(Status_Info, DeliveredText(id, message.to, message.subject));
        return Verdict::Delivered;
    }
    status_.Set(id, queued ? kStatusWaiting : kStatusFailed);
    Log(Status_Error, FailedText(id, message.to, message.subject, response));
    return Verdict::Retry;
}

std::string DeliveryAttempt::ServerKey(const std::string& server, const QueuedMessage& message)
{
    if (!server.empty())
        return server;
    std::string domain = ExtractDomain(ParseAddress(message.to).second);
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return domain;
}

std::string DeliveryAttempt::RouteOf(const std::string& server, std::uint16_t port, const QueuedMessage& message)
{
    if (server.empty())
        return "the mail exchangers of " + ServerKey(server, message);
    const bool literal = server.find(':') != std::string::npos;
    return "server " + (literal ? "[" + server + "]" : server) + ":" + std::to_string(port);
}

Verdict DeliveryAttempt::Run(
    const std::string& server, std::uint16_t port, AuthMethod authMethod,
    const std::string& userName, const std::string& password, const std::string& sender,
    SpooledMessage& message, std::string& response, std::stop_token cancel, LoginNote* login,
    KeptSession* kept, LoginSecrets* renewTokens, ReachObserver* reach)
{
    const bool useMxLookup = server.empty();
    // Without a configured server the mailer's server field names the name
    // server its MX lookup asks.
    const std::string serverField = useMxLookup ? SystemNameServer() : server;
    SmtpMailer mailer(message.to, sender, message.subject, message.body, serverField, port,
                      useMxLookup);
    HandOverAuthentication(mailer, useMxLookup, authMethod, userName, password);
    if (dialogue_.IsSet())
        mailer.SetTrace(&dialogue_);
    const LeftOut leftOut = AddMessageParts(mailer, message);
    if (!message.prebuilt.empty()) {
        mailer.SetPrebuiltMessage(HasBlindField(message.prebuilt) ? WithoutBlindFields(message.prebuilt)
                                                                  : message.prebuilt);
    } else {
        // A message kept by an earlier version has no header yet: it gets
        // one at its first attempt, for the attempts that follow.
        FixHeaderOnce(message, sender, clock_.Now());
        mailer.SetFixedHeader(message.header);
    }
    if (const std::shared_ptr<const DkimKeys> signing = signing_.load())
        Sign(mailer, *signing, message, sender);
    mailer.SetDsnRequest(DsnRequestFor(message.notices));
    if (leftOut.recipientsOverLimit != 0)
        Log(Status_Error, RecipientsLeftOutText(message.GetId(), leftOut.recipientsOverLimit, kMaxRecipients));
    // Attachments stay referenced by path until delivery; one moved away
    // since Spool, or one that cannot be read, is told of, never silently
    // left out.
    for (const std::string& path : leftOut.attachments) {
        std::error_code error;
        const bool gone = !std::filesystem::exists(path, error) && !error;
        Log(Status_Warning, gone ? AttachmentGoneText(message.GetId(), path)
                                     : AttachmentLeftOutText(message.GetId(), path));
    }
    OfferPending(mailer, message);
    // A queued row's recipients no SMTP path can hold are refused here with
    // the cause, once: unoffered, they are no longer pending after the
    // attempt. The test mail's are the mailer's to judge, with its own texts.
    const RecipientSort recipients = kept != nullptr ? SortRecipients(message) : RecipientSort{};
    for (const RecipientSort::Unusable& unusable : recipients.unusable) {
        Log(Status_Error, RecipientRefusedText(message.GetId(), unusable.shown, unusable.cause));
        NoteLocalRefusal(message.noticeNotes, unusable.shown, unusable.cause, clock_.Now());
    }
    refusals_.Add(message.GetId(), static_cast<std::uint32_t>(recipients.unusable.size()));
    if (!recipients.unusable.empty()) {
        if (recipients.usable.empty()) {
            response = recipients.unusable.front().cause;
            status_.Set(message.GetId(), kStatusFailed);
            Log(Status_Error, RefusedText(message.GetId(), message.to, message.subject, response));
            return Verdict::Refused;
        }
        mailer.OfferOnly(recipients.usable);
    }

    const std::time_t started = clock_.Now();
    const std::size_t holdsBefore = kept != nullptr ? kept->HoldCount() : 0;
    mailer.Send(cancel, kept);
    response = OneLine(mailer.GetResponse());
    const DeliveryOutcome& outcome = mailer.GetOutcome();
    // A token the server refused although it looked fresh (revoked, or
    // "Token will expire soon"): one new token, one new connection.
    if (renewTokens != nullptr && LoginRefused(outcome)) {
        const LoginSecret renewed = renewTokens->Renewed(password, clock_.Now());
        if (renewed.fault == SecretFault::None) {
            Log(Status_Warning, TokenRenewedText(message.GetId()));
            if (renewed.refreshed)
                Log(Status_Info, TokenRefreshedText(renewed.expiresAt));
            return Run(server, port, authMethod, userName, renewed.value, sender, message, response, cancel,
                       login, kept, nullptr, reach);
        }
        Log(Status_Error, NoLoginSecretText(renewed.problem));
    }
    if (kept != nullptr && TurnedAwayAtConnect(outcome) && servers_.Lower(ServerKey(server, message)))
        return Verdict::Deferred;
    // A stop cut the dialogue: nothing the server said failed the message,
    // and it counts as no attempt.
    if (cancel.stop_requested() && (outcome.recipients.empty() || outcome.Count(RecipientFate::Pending) != 0)) {
        Log(Status_Warning, InterruptedText(message.GetId(), message.to, outcome.stage));
        status_.Set(message.GetId(), kept != nullptr ? kStatusWaiting : kStatusFailed);
        return Verdict::Retry;
    }
    message.MarkAttempt(started);
    if (kept != nullptr && reach != nullptr) {
        const ServerReach found = ReachOf(outcome);
        reach->Found(found);
        // No recipient settled and none can have been: the message waits for
        // its server, which the observer tells of.
        if (found.kind == ServerReach::Kind::Unreachable && outcome.Count(RecipientFate::Accepted) == 0 &&
            outcome.Count(RecipientFate::Refused) == 0) {
            status_.Set(message.GetId(), kStatusWaiting);
            return Verdict::Retry;
        }
    }
    // Only the queue's sessions take turns at the login; a test mail may
    // carry other settings.
    if (kept != nullptr && GotPastLogin(outcome.stage))
        logins_.Passed();
    if (kept != nullptr && kept->HoldsEnd() && kept->HoldCount() != holdsBefore)
        return Verdict::Held;
    if (login != nullptr)
        *login = outcome.login;
    // A test mail may carry other settings than the queue's.
    if (LoginRefused(outcome) || (kept != nullptr && LoginImpossible(outcome))) {
        logins_.Refused();
        const std::time_t nextLogin = clock_.Now() + kLoginRetryWaitSeconds;
        if (LoginRefused(outcome))
            Log(Status_Error, LoginRefusedText(userName, OneLine(outcome.text), RefusalHint(outcome),
                                               UsesAccessToken(authMethod), nextLogin));
        else
            Log(Status_Error, LoginImpossibleText(userName, OutcomeText(outcome), nextLogin));
    }
    // What each recipient was told stays with a queued message for its notice.
    if (kept != nullptr)
        NoteOutcome(message.noticeNotes, outcome, server, clock_.Now());
    return Judge(message, outcome, response, kept != nullptr);
}

void DeliveryAttempt::Sign(SmtpMailer& mailer, const DkimKeys& keys, const QueuedMessage& message,
                           const std::string& sender)
{
    // t= is the first attempt's time, so that every attempt signs the same.
    const std::time_t first = message.GetFirstAttempt() != 0 ? message.GetFirstAttempt() : clock_.Now();
    mailer.SetDkimSigning({keys.domain, keys.keys, static_cast<std::int64_t>(first)});
    if (message.GetFirstAttempt() != 0)
        return;
    const std::string from =
        message.prebuilt.empty() ? ExtractDomain(ParseAddress(sender).second) : FromDomain(message.prebuilt);
    if (!AlignedWith(from, keys.domain))
        Log(Status_Warning, FromNotAlignedText(message.GetId(), from, keys.domain));
}

void DeliveryAttempt::Log(Enum_Status severity, const std::string& text)
{
    if (log_ != nullptr)
        log_->Print_Out(severity, "%s", text.c_str());
}

}  // namespace mailagent
