#include "DeliveryOutcome.h"

#include <algorithm>

#include "SmtpMailer.h"
#include "SmtpReply.h"

namespace mailagent {

namespace {

constexpr std::string_view kNoRecipient =
    "451 Requested action aborted: local error: No recipient address given";
constexpr std::string_view kNoSender =
    "451 Requested action aborted: local error: No sender address given";
constexpr std::string_view kNoServer =
    "451 Requested action aborted: local error: No SMTP/name server/smtp server";
constexpr std::string_view kNoMxRecords = "451 Requested action aborted: No MX records ascertained";
constexpr std::string_view kNullMx = "556 5.1.10 Recipient address has null MX";
constexpr std::string_view kNoHostEntry = "451 Requested action aborted: local error in processing";
constexpr std::string_view kNoSocket = "451 Requested action aborted: socket function error";
constexpr std::string_view kAuthWithoutEsmtp =
    "554 possibly trying to use AUTH without ESMTP server, ERROR!";
constexpr std::string_view kOnlyLoginOrPlain =
    "554 Tarnpost only handles LOGIN or PLAIN authentication at present!";
constexpr std::string_view kTooLarge = "552 5.3.4 Message size exceeds fixed maximum message size";
constexpr std::string_view kNotConvertible =
    "554 5.6.3 The message has 8-bit bytes the server does not take (no 8BITMIME) in a part that cannot be "
    "re-encoded";
constexpr std::string_view kUtf8HeaderNotOffered =
    "554 5.6.9 The message header holds UTF-8, which needs SMTPUTF8, and the server does not offer it";
constexpr std::string_view kUtf8AddressNotOffered =
    "553 5.6.7 The address has a non-ASCII local part, which needs SMTPUTF8, and the server does not offer it";
constexpr std::string_view kDomainNotConvertible = "553 5.1.2 The address's domain is not a valid international name";
// The server is likely a plain port, or one that offers AUTH only inside TLS.
constexpr std::string_view kAuthNotOffered =
    "554 the server offers no login (AUTH) although a user name is set; it offers: (";
constexpr std::string_view kAuthNotOfferedFix =
    ". No message is sent without the login: use port 587 with STARTTLS, or 465 (TLS)";
constexpr std::string_view kAttachmentChanged =
    "451 Requested action aborted: an attachment changed after the message was sized, so the message was not "
    "completed and no server keeps it";
constexpr std::string_view kFailedAfterSuccessReply = "554 Transaction failed: ";

// "250 " (or "250-") before a reply's first word.
constexpr std::size_t kReplyHead = 4;
// RFC 3463 2: subject and detail have one to three digits.
constexpr std::size_t kMostCodeDigits = 3;

std::string WithCause(std::string_view fixedText, std::string_view cause)
{
    return std::string(fixedText) + " (" + std::string(cause) + ")";
}

// "554 MAIL FROM receipt error (timed out while sending MAIL FROM)".
std::string BrokenStageText(std::string_view fixedText, std::string_view cause, Stage stage)
{
    return WithCause(fixedText, std::string(cause) + " while " +
                                    std::string(DescribeStage(stage).description));
}

std::string LocalText(Stage stage, const LocalFailure& failure)
{
    const StageInfo& info = DescribeStage(stage);
    switch (failure.cause) {
    case LocalCause::None:
        break;
    case LocalCause::NoRecipient:
        return std::string(kNoRecipient);
    case LocalCause::NoSender:
        return std::string(kNoSender);
    case LocalCause::NoServer:
        return std::string(kNoServer);
    case LocalCause::ServerUnresolved:
        return WithCause(kNoHostEntry, failure.detail);
    case LocalCause::NoMailExchangers:
        return WithCause(kNoMxRecords, "for " + failure.detail);
    case LocalCause::NullMx:
        return WithCause(kNullMx, "for " + failure.detail);
    case LocalCause::NoSocket:
        return std::string(kNoSocket);
    case LocalCause::ConnectFailed:
        return WithCause(DescribeStage(Stage::Connect).sendFailure, failure.detail);
    case LocalCause::SendBroke:
        return BrokenStageText(info.sendFailure, failure.detail, stage);
    case LocalCause::ReceiveBroke:
        return BrokenStageText(info.receiveFailure, failure.detail, stage);
    case LocalCause::TlsFailed:
        return std::string(DescribeStage(Stage::TlsHandshake).sendFailure) + failure.detail;
    case LocalCause::AuthWithoutEsmtp:
        return std::string(kAuthWithoutEsmtp);
    case LocalCause::PasswordWithheld:
        return std::string(kPasswordWithheldText);
    case LocalCause::MechanismUnknown:
        return std::string(kOnlyLoginOrPlain);
    case LocalCause::MechanismNotOffered:
        return "554 " + failure.detail + " Authentication not supported by SMTP server!";
    case LocalCause::MessageTooLarge:
        return WithCause(kTooLarge, failure.detail);
    case LocalCause::EightBitNotConvertible:
        return std::string(kNotConvertible);
    case LocalCause::Utf8HeaderNotOffered:
        return std::string(kUtf8HeaderNotOffered);
    case LocalCause::Utf8AddressNotOffered:
        return WithCause(kUtf8AddressNotOffered, failure.detail);
    case LocalCause::DomainNotConvertible:
        return WithCause(kDomainNotConvertible, failure.detail);
    case LocalCause::AttachmentChanged:
        return WithCause(kAttachmentChanged, failure.detail);
    case LocalCause::AuthNotOffered:
        return std::string(kAuthNotOffered) + failure.detail + ")" + std::string(kAuthNotOfferedFix);
    }
    return {};
}

// One to three digits at the front of `text`, taken off it; -1 when none.
int TakeNumber(std::string_view& text)
{
    std::size_t length = 0;
    int value = 0;
    while (length < text.size() && length <= kMostCodeDigits && text[length] >= '0' &&
           text[length] <= '9') {
        value = value * 10 + (text[length] - '0');
        ++length;
    }
    if (length == 0 || length > kMostCodeDigits) {
        return -1;
    }
    text.remove_prefix(length);
    return value;
}

bool TakeDot(std::string_view& text)
{
    if (text.empty() || text.front() != '.') {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::size_t DeliveryOutcome::Count(RecipientFate fate) const
{
    return static_cast<std::size_t>(std::count_if(
        recipients.begin(), recipients.end(),
        [fate](const RecipientOutcome& recipient) { return recipient.fate == fate; }));
}

std::optional<EnhancedCode> ReadEnhancedCode(int code, std::string_view text)
{
    if (text.size() <= kReplyHead) {
        return std::nullopt;
    }
    text.remove_prefix(kReplyHead);
    EnhancedCode enhanced;
    enhanced.klass = TakeNumber(text);
    if (enhanced.klass != code / 100 || !TakeDot(text) || (enhanced.subject = TakeNumber(text)) < 0 ||
        !TakeDot(text) || (enhanced.detail = TakeNumber(text)) < 0) {
        return std::nullopt;
    }
    if (!text.empty() && text.front() != ' ' && text.front() != '\r' && text.front() != '\n') {
        return std::nullopt;
    }
    return enhanced;
}

RefusalReason ReasonOf(const std::optional<EnhancedCode>& enhanced)
{
    constexpr int kAddressing = 1;
    constexpr int kMailbox = 2;
    constexpr int kSystem = 3;
    constexpr int kContent = 6;
    constexpr int kSecurity = 7;
    constexpr int kLastContentDetail = 6;
    if (!enhanced) return RefusalReason::Unstated;
    switch (enhanced->subject) {
    case kAddressing:
        return enhanced->detail == 1 ? RefusalReason::NoSuchMailbox : RefusalReason::BadAddress;
    case kMailbox:
        return enhanced->detail == 2   ? RefusalReason::MailboxFull
               : enhanced->detail == 3 ? RefusalReason::TooLarge
                                       : RefusalReason::Unavailable;
    case kSystem:
        return enhanced->detail == 4 ? RefusalReason::TooLarge : RefusalReason::Unstated;
    case kContent:
        // x.6.7 to x.6.10 are about international addresses and headers (RFC 6531).
        return enhanced->detail <= kLastContentDetail ? RefusalReason::Content : RefusalReason::Unstated;
    case kSecurity:
        return RefusalReason::Policy;
    default:
        return RefusalReason::Unstated;
    }
}

std::string RecipientOutcomeText(const RecipientOutcome& recipient)
{
    std::string_view reason;
    switch (ReasonOf(recipient.enhanced)) {
    case RefusalReason::Unstated:
        return recipient.text;
    case RefusalReason::NoSuchMailbox:
        reason = "the mailbox does not exist";
        break;
    case RefusalReason::BadAddress:
        reason = "the address is not valid there";
        break;
    case RefusalReason::MailboxFull:
        reason = "the mailbox is full";
        break;
    case RefusalReason::TooLarge:
        reason = "the message is too large";
        break;
    case RefusalReason::Unavailable:
        reason = "the mailbox takes no mail";
        break;
    case RefusalReason::Policy:
        reason = "refused by the server's policy";
        break;
    case RefusalReason::Content:
        reason = "the content or its encoding is not accepted";
        break;
    }
    std::string_view text = recipient.text;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return std::string(text) + " (" + std::string(reason) + ")";
}

std::string OutcomeText(const DeliveryOutcome& outcome)
{
    return outcome.origin == ReplyOrigin::Server ? outcome.text
                                                 : LocalText(outcome.stage, outcome.local);
}

std::string ResponseText(const DeliveryOutcome& outcome)
{
    std::string response = OutcomeText(outcome);
    const bool allAccepted = !outcome.recipients.empty() &&
                             outcome.Count(RecipientFate::Accepted) == outcome.recipients.size();
    if (!allAccepted && HasCode(response, "250")) {
        response.insert(0, kFailedAfterSuccessReply);
    }
    return response;
}

}  // namespace mailagent
