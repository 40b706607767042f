/*
 * Decides whether a sender is to be told about a message, builds the report and hands it on. Ended
 * and Waits look at the recipients' fates and the clock, ask Wanted, and pass what is due to Send.
 * Send marks the message, asks the rate limiter, has ReportAbout gather the facts, and gives the
 * composed text to Spool or PutInMailbox. The marks live in the message's own notes, which is why
 * the caller has to record the message afterwards. Settings are copied out under the lock, so no
 * lock of this class is held while a notice is built or stored.
 */
#include "FailureNotices.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <string_view>

#include "AgentLogTexts.h"
#include "Address.h"
#include "BlindFields.h"
#include "LocalMailbox.h"
#include "MessageId.h"
#include "NoticePolicy.h"
#include "SmtpReply.h"
#include "mailagent.h"

namespace mailagent {
namespace {

// These words go into the log texts only; the subject prefix of a spooled notice is chosen in
// Spool.
constexpr std::string_view kFailureKind = "failure notice";
constexpr std::string_view kDelayKind = "delay warning";
constexpr std::string_view kSuccessKind = "success notice";
constexpr const char* kNoticeSender = "MAILER-DAEMON";
constexpr const char* kNoticeSenderName = "Mail Delivery System";

std::string_view KindName(NoticeKind kind)
{
    switch (kind) {
    case NoticeKind::Failure:
        return kFailureKind;
    case NoticeKind::Delay:
        return kDelayKind;
    case NoticeKind::Success:
        return kSuccessKind;
    }
    return kFailureKind;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter too: tolower is undefined for a negative char, which a byte above 127 can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // The '\r' is dropped at the end only: lines are split at '\n', so those of a CRLF text still
    // carry it.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The header of a whole message: up to its first empty line.
std::string_view HeaderOfText(std::string_view text)
{
    // Takes both LF and CRLF line ends. In "A: 1\r\n\r\nbody" the second line starts at 6 and is a
    // lone "\r", so the first 6 characters are returned, with the field's own line break. A text
    // without an empty line is all header, and one that starts with an empty line has none.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            return text;
        const std::string_view line = text.substr(at, end - at);
        if (line.empty() || line == "\r")
            return text.substr(0, at);
        at = end + 1;
    }
    return text;
}

// The first field named `name`, unfolded; nothing when there is none.
std::optional<std::string> FieldValue(std::string_view header, std::string_view name)
{
    std::optional<std::string> value;
    bool inField = false;
    for (std::size_t at = 0; at < header.size();) {
        std::size_t end = header.find('\n', at);
        if (end == std::string_view::npos)
            end = header.size();
        const std::string_view line = header.substr(at, end - at);
        at = end + 1;
        // A line that starts with a space or tab continues the field before it. It is joined with
        // one space when that field is the wanted one and skipped otherwise, so "Subject: a"
        // followed by " b" gives "a b", and folded text holding a colon is never taken for a field
        // name.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (inField)
                *value += " " + std::string(Trimmed(line));
            continue;
        }
        // The first line that is no continuation ends the wanted field, so a second field of the
        // same name is not read. A field that runs to the end of the header is returned after the
        // loop.
        if (inField)
            return value;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualsIgnoringCase(Trimmed(line.substr(0, colon)), name)) {
            value = std::string(Trimmed(line.substr(colon + 1)));
            inField = true;
        }
    }
    return value;
}

// Its header as the notice quotes it: without the empty line that ends it,
// and without the blind fields a row of an older version may still hold.
std::string OriginalHeader(const SpooledMessage& message)
{
    // A message with a prebuilt text carries its header inside that text; any other has it in
    // header.block. The view points into the message, so the result is copied on return.
    const std::string_view header =
        message.prebuilt.empty() ? HeaderOfText(message.header.block) : HeaderOfText(message.prebuilt);
    return HasBlindField(header) ? WithoutBlindFields(header) : std::string(header);
}

std::string OriginalSubject(const SpooledMessage& message)
{
    // A prebuilt message is asked for its own Subject field, as its subject member need not be
    // what it sends: Spool, for one, sets that member for the listing only.
    if (!message.prebuilt.empty())
        return OneLine(Printable(FieldValue(HeaderOfText(message.prebuilt), "Subject").value_or("")));
    return OneLine(Printable(message.subject));
}

// Every envelope recipient, bare, once each, in the order of the record.
std::vector<std::string> EnvelopeAddresses(const QueuedMessage& message)
{
    std::vector<std::string> addresses;
    const auto add = [&](const std::string& text) {
        // Duplicates are found by exact comparison of the bare addresses, so two spellings that
        // differ in case both stay. An entry that yields no address is skipped.
        std::string address = ParseAddress(text).second;
        if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(std::move(address));
    };
    add(message.to);
    for (const std::string& cc : message.cc)
        add(cc);
    for (const std::string& bcc : message.bcc)
        add(bcc);
    return addresses;
}

// The recipients neither accepted nor refused for good yet.
std::vector<std::string> Unsettled(const SpooledMessage& message)
{
    // An empty pendingRecipients does not prove that nobody is waiting. The list is then worked
    // out from the envelope: whoever has no note, or a note still Pending, counts as unsettled.
    if (!message.pendingRecipients.empty())
        return message.pendingRecipients;
    std::vector<std::string> unsettled;
    for (const std::string& address : EnvelopeAddresses(message)) {
        const RecipientNote* note = message.noticeNotes.Find(address);
        if (note == nullptr || note->fate == RecipientFate::Pending)
            unsettled.push_back(address);
    }
    return unsettled;
}

// Accepted by a server that took no request to report on it.
bool IsRelayedUnreported(const RecipientNote& note)
{
    return note.fate == RecipientFate::Accepted && !note.serverReports;
}

RecipientReport ReportOf(const RecipientNote& note, ReportAction action)
{
    RecipientReport report;
    report.address = note.address;
    report.action = action;
    report.status = note.status;
    report.remoteMta = note.remoteMta;
    // A code other than 0 means that a server spoke, so its reply is the diagnostic; text without
    // a code goes to localReason. A relayed recipient's reply goes there too, whatever its code,
    // since an acceptance is no failure to diagnose.
    if (note.code != 0 && action != ReportAction::Relayed)
        report.diagnostic = note.reply;
    else
        report.localReason = note.reply;
    report.lastAttempt = note.when;
    return report;
}

// A recipient still unsettled, reported as `action` with the agent's `reason`
// and the last word a server or the connection gave of it.
RecipientReport UnsettledReport(const SpooledMessage& message, const std::string& address, ReportAction action,
                                const std::string& reason, std::int32_t expirationHours)
{
    const RecipientNote* note = message.noticeNotes.Find(address);
    RecipientReport report;
    if (note != nullptr)
        report = ReportOf(*note, action);
    // Set again because a recipient without a note has an empty report so far.
    report.address = address;
    report.action = action;
    // A server's last reply is the Diagnostic-Code: its reply for this
    // recipient, else the one that ended the last attempt (to MAIL FROM,
    // say). The agent's own last text goes with its words.
    const NoticeNotes& notes = message.noticeNotes;
    const bool serverSpoke = note != nullptr && note->code != 0;
    if (!serverSpoke && notes.lastCode != 0)
        report.diagnostic = notes.lastProblem;
    // At most one source adds to the report. If the recipient's note has a code, ReportOf has
    // already set the diagnostic and localReason is just the reason. Otherwise a lastCode other
    // than 0 makes lastProblem the diagnostic. With both codes 0, a lastProblem such as "timed
    // out" is appended, giving "<reason>; last: timed out".
    const bool ownText = !serverSpoke && notes.lastCode == 0 && !notes.lastProblem.empty();
    report.localReason = ownText ? reason + "; last: " + notes.lastProblem : reason;
    report.expired = action == ReportAction::Failed;
    if (report.lastAttempt == 0)
        report.lastAttempt = message.GetLastAttempt();
    // With 48 hours this is the first attempt plus 172800 seconds. The product is taken in 64 bits
    // so that a large setting cannot overflow. Without a first attempt the field is left unset.
    if (action == ReportAction::Delayed && message.GetFirstAttempt() != 0)
        report.willRetryUntil = static_cast<std::int64_t>(message.GetFirstAttempt()) + std::int64_t{expirationHours} * 3600;
    return report;
}

std::string RateLimitReason()
{
    return "that sender had " + std::to_string(kNoticesPerMinute) + " notices within the last minute already";
}

std::string Hours(std::int32_t hours)
{
    return std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

}  // namespace

// Works from the notes in a fixed order: facts about the message, then recipients whose fate is
// known, then, for a delay or an expiry, those still unsettled. It changes neither the message nor
// the queue.
DeliveryReportInput ReportAbout(const SpooledMessage& message, NoticeKind kind, bool expired,
                                const std::string& senderAddress, const NoticeSettings& settings, std::time_t now)
{
    DeliveryReportInput input;
    const std::string& host = QualifiedHostName();
    // The fallback also ends up in the daemon's address, and so in the From field and the message
    // ID, none of which may lack a host.
    input.reportingMta = host.empty() ? "localhost" : host;
    const std::string daemon = std::string(kNoticeSender) + "@" + input.reportingMta;
    input.noticeFrom = std::string(kNoticeSenderName) + " <" + daemon + ">";
    input.noticeTo = senderAddress;
    input.envelopeId = message.notices.envelopeId;
    input.arrivalDate = message.arrival != 0 ? message.arrival : message.GetFirstAttempt();
    input.now = now;
    input.messageId = NewMessageId(daemon, now);
    input.originalSubject = OriginalSubject(message);
    input.originalHeader = OriginalHeader(message);
    // The whole message goes back only in a failure notice, when the sender asked for it in full
    // and the text is below the size limit. In other cases, a composed message's included, the
    // notice has just the header. Blind fields are removed here as well, or the body copy would
    // reveal what the quoted header hides.
    if (kind == NoticeKind::Failure && message.notices.ret == NoticeReturn::Full && !message.prebuilt.empty() &&
        message.prebuilt.size() < kMaxReturnedMessageBytes)
        input.originalMessage = HasBlindField(message.prebuilt) ? WithoutBlindFields(message.prebuilt) : message.prebuilt;

    const NoticeNotes& notes = message.noticeNotes;
    if (kind == NoticeKind::Success) {
        // Handed on to servers: "relayed", as no mailbox here took it.
        for (const RecipientNote& note : notes.recipients)
            if (IsRelayedUnreported(note))
                input.recipients.push_back(ReportOf(note, ReportAction::Relayed));
        return input;
    }
    // Accepted recipients are listed as delivered in failure and delay notices alike. Refused ones
    // appear in a failure notice only; a delay warning passes over them, and Ended reports them
    // when the message leaves the queue.
    for (const RecipientNote& note : notes.recipients) {
        if (note.fate == RecipientFate::Accepted)
            input.deliveredRecipients.push_back(note.address);
        else if (note.fate == RecipientFate::Refused && kind == NoticeKind::Failure)
            input.recipients.push_back(ReportOf(note, ReportAction::Failed));
    }
    // A failure for good leaves none unsettled; an expiry fails them all.
    if (kind == NoticeKind::Failure && !expired)
        return input;
    const bool failure = kind == NoticeKind::Failure;
    // With an expiry of 120 hours and a warning after 4, the texts read "not delivered within 120
    // hours, when the message expired" and "not yet delivered after 4 hours; tried until 120 hours
    // have passed".
    const std::string reason =
        failure ? "not delivered within " + Hours(settings.expirationHours) + ", when the message expired"
                : "not yet delivered after " + Hours(settings.delayWarningHours) + "; tried until " +
                      Hours(settings.expirationHours) + " have passed";
    for (const std::string& address : Unsettled(message))
        input.recipients.push_back(UnsettledReport(message, address,
                                                   failure ? ReportAction::Failed : ReportAction::Delayed, reason,
                                                   settings.expirationHours));
    return input;
}

void FailureNotices::Configure(const NoticeSettings& settings)
{
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

// Returns a copy, so one decision and the notice that follows from it use the same values even if
// Configure runs in between.
NoticeSettings FailureNotices::Settings()
{
    std::lock_guard lock(mutex_);
    return settings_;
}

bool FailureNotices::Wanted(const SpooledMessage& message, NoticeKind kind, const std::string& sender,
                            const NoticeSettings& settings)
{
    // Checked first, as no policy can change the answer: this kind has been dealt with already, or
    // there is no address to write to.
    if (message.noticeNotes.Sent(kind) || ParseAddress(sender).second.empty())
        return false;
    NoticeCircumstances facts;
    facts.failureNoticesSetting = settings.failureNotices;
    // A composed message has the header this agent gave it.
    facts.itselfANotice = !message.prebuilt.empty() && HeaderMarksANotice(message.prebuilt);
    facts.nullSender = IsNullSender(sender);
    switch (kind) {
    case NoticeKind::Failure:
        return GetsFailureNotice(message.notices, facts);
    case NoticeKind::Delay:
        return GetsDelayWarning(message.notices, facts);
    case NoticeKind::Success:
        return SuccessNoticeFor(message.notices, facts, false) != SuccessNotice::None;
    }
    return false;
}

// The two parts are independent, and one message can bring both notices: one recipient refused,
// another accepted by a server that will not report. An expiry counts as a failure even when no
// recipient was refused, since those still waiting have failed with it.
void FailureNotices::Ended(SpooledMessage& message, const std::string& sender, bool expired)
{
    // Most messages end delivered to all: they are let go at once.
    const bool anyFailed =
        expired || std::any_of(message.noticeNotes.recipients.begin(), message.noticeNotes.recipients.end(),
                               [](const RecipientNote& note) { return note.fate == RecipientFate::Refused; });
    const NoticeSettings settings = Settings();
    if (anyFailed && Wanted(message, NoticeKind::Failure, sender, settings))
        Send(message, NoticeKind::Failure, expired, ParseAddress(sender).second, settings);
    const bool anyRelayed = message.notices.notifySuccess &&
                            std::any_of(message.noticeNotes.recipients.begin(), message.noticeNotes.recipients.end(),
                                        IsRelayedUnreported);
    if (anyRelayed && Wanted(message, NoticeKind::Success, sender, settings))
        Send(message, NoticeKind::Success, false, ParseAddress(sender).second, settings);
}

void FailureNotices::Waits(SpooledMessage& message, const std::string& sender)
{
    const NoticeSettings settings = Settings();
    const std::time_t since = message.arrival != 0 ? message.arrival : message.GetFirstAttempt();
    // The test for since keeps a message with no recorded time from looking decades old and being
    // warned about at once. With a setting of 4 hours the warning is due from 14400 seconds on. It
    // stays due at later attempts, and the mark that Wanted checks is what stops a second one.
    const bool due = settings.delayWarningHours > 0 && since != 0 &&
                     static_cast<std::int64_t>(clock_.Now()) - since >=
                         static_cast<std::int64_t>(settings.delayWarningHours) * 3600;
    if (due && Wanted(message, NoticeKind::Delay, sender, settings))
        Send(message, NoticeKind::Delay, false, ParseAddress(sender).second, settings);
}

// Expects that Wanted has agreed, and so that senderAddress is not empty. Each way out leaves the
// kind marked as sent, whether the notice was stored, held back by the limiter or lost to an
// error.
void FailureNotices::Send(SpooledMessage& message, NoticeKind kind, bool expired, const std::string& senderAddress,
                          const NoticeSettings& settings)
{
    const std::time_t now = clock_.Now();
    // Marked before anything goes: a notice held back is not tried again.
    message.noticeNotes.MarkSent(kind);
    if (!limiter_.Admit(senderAddress, now)) {
        Log(Status_Warning, NoticeDroppedText(KindName(kind), message.GetId(), senderAddress, RateLimitReason()));
        return;
    }
    // Running out of memory costs the sender this notice but does not end the delivery thread.
    // Other exceptions pass through to the caller.
    try {
        const DeliveryReportInput input = ReportAbout(message, kind, expired, senderAddress, settings, now);
        const std::string text = ComposeDeliveryReport(input);
        // Cron's and the shell's usual sender: a user of this machine reads
        // the local mailbox, and no server would take the notice for it.
        if (IsLocalSender(senderAddress, OwnNames()))
            PutInMailbox(message, kind, LocalUserOf(senderAddress), text);
        else
            Spool(message, kind, senderAddress, text, input.originalSubject);
    } catch (const std::bad_alloc&) {
        Log(Status_Error, NoticeDroppedText(KindName(kind), message.GetId(), senderAddress, kCannotAllocateText));
    }
}

void FailureNotices::Spool(SpooledMessage& message, NoticeKind kind, const std::string& senderAddress,
                           const std::string& text, const std::string& subject)
{
    QueuedMessage notice;
    notice.to = senderAddress;
    notice.sender = std::string(kNullSender);
    notice.prebuilt = text;
    // For the queue's listing; a prebuilt text sends its own Subject.
    notice.subject = std::string(kind == NoticeKind::Failure ? "Undelivered: "
                                 : kind == NoticeKind::Delay ? "Delayed: "
                                                             : "Delivered: ") +
                     subject;
    std::string problem;
    // The original message goes along with the notice because its new mark has to reach the disk
    // too. An id of 0 means that nothing was queued, and problem then says why.
    const std::uint32_t id = queueFile_.Opened().AppendNotice(notice, message, clock_.Now(), problem);
    if (id == 0) {
        Log(Status_Error, NoticeDroppedText(KindName(kind), message.GetId(), senderAddress, problem));
        return;
    }
    // Told only after the append has succeeded, as the scheduler needs the id of a notice that is
    // already in the queue.
    scheduler_.Spooled(id);
    Log(Status_Info, NoticeSpooledText(KindName(kind), id, message.GetId(), senderAddress));
}

const std::vector<std::string>& FailureNotices::OwnNames()
{
    // Threads that arrive together wait for one reading, and the list is not changed after it, so
    // the reference can be used without a lock. If the reading throws, the flag stays unset and
    // the next notice tries again.
    std::call_once(ownNamesRead_, [this] { ownNames_ = OwnHostNames(); });
    return ownNames_;
}

void FailureNotices::PutInMailbox(const SpooledMessage& message, NoticeKind kind, const std::string& user,
                                  const std::string& text)
{
    // There is one try only. A result other than Delivered is logged with its reason, and the
    // notice is not spooled instead.
    const MailboxDelivery delivery = DeliverToMailbox(user, text, clock_.Now(), SystemMailboxPlace());
    if (delivery.result == MailboxResult::Delivered)
        Log(Status_Info, NoticeInMailboxText(KindName(kind), message.GetId(), user));
    else
        Log(Status_Error, NoticeNotInMailboxText(KindName(kind), message.GetId(), user, delivery.reason));
}

void FailureNotices::Log(Enum_Status severity, const std::string& text)
{
    // The text is passed as an argument, never as the format: it can hold addresses and error
    // texts, where a percent sign would be read as a conversion.
    if (log_ != nullptr)
        log_->Print_Out(severity, "%s", text.c_str());
}

}  // namespace mailagent
