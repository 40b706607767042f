// The machine-readable part (RFC 3464 section 2) and the Status rules of
// RFC 3463. Every value is made ASCII and one line before it is written, so
// no server reply or address can add a field of its own.
#include <algorithm>
#include <cctype>

#include "DeliveryReportText.h"
#include "HeaderText.h"
#include "MessageId.h"

namespace mailagent {

namespace {

constexpr std::string_view kExpiredStatus = "4.4.7";  // RFC 3463: delivery time expired
constexpr std::size_t kMaxStatusPartDigits = 3;       // RFC 3463 section 2: 1*3digit
constexpr std::size_t kBasicCodeDigits = 3;
// RFC 6533's utf-8-addr-xtext leaves these out of its plain characters.
constexpr std::string_view kAddressEscaped = "+=";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsStatusClass(char c)
{
    return c == '2' || c == '4' || c == '5';
}

// "x.y.z" with x of 2, 4 or 5 and y, z of one to three digits.
bool IsStatusCode(std::string_view text)
{
    if (text.size() < 5 || !IsStatusClass(text[0]) || text[1] != '.') return false;
    text.remove_prefix(2);
    for (int part = 0; part < 2; ++part) {
        std::size_t digits = 0;
        while (digits < text.size() && IsDigit(text[digits])) ++digits;
        if (digits == 0 || digits > kMaxStatusPartDigits) return false;
        text.remove_prefix(digits);
        if (part == 0) {
            if (text.empty() || text[0] != '.') return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

// The status a reply carries: its enhanced code when that follows a basic
// code of the same class, else its class with no detail; empty when the
// reply starts with no basic code of class 2, 4 or 5.
std::string StatusOfReply(std::string_view reply)
{
    if (reply.size() < kBasicCodeDigits || !IsStatusClass(reply[0]) || !IsDigit(reply[1]) || !IsDigit(reply[2]) ||
        (reply.size() > kBasicCodeDigits && reply[3] != ' ' && reply[3] != '-')) {
        return {};
    }
    std::string_view rest = reply.substr(std::min(reply.size(), kBasicCodeDigits + 1));
    const std::string_view enhanced = rest.substr(0, rest.find(' '));
    if (IsStatusCode(enhanced) && enhanced[0] == reply[0]) return std::string(enhanced);
    return std::string(1, reply[0]) + ".0.0";
}

std::string_view ActionName(ReportAction action)
{
    switch (action) {
    case ReportAction::Failed:
        return "failed";
    case ReportAction::Delayed:
        return "delayed";
    case ReportAction::Delivered:
        return "delivered";
    case ReportAction::Relayed:
        break;
    }
    return "relayed";
}

std::string_view StatusOfAction(ReportAction action)
{
    switch (action) {
    case ReportAction::Failed:
        return "5.0.0";
    case ReportAction::Delayed:
        return "4.0.0";
    case ReportAction::Delivered:
    case ReportAction::Relayed:
        break;
    }
    return "2.0.0";
}

bool IsPlainAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// RFC 3464's address-type "rfc822" for an ASCII address, else RFC 6533's
// "utf-8" with what is not ASCII escaped.
std::string TypedAddress(std::string_view address)
{
    const std::string line = LeadingToken(address);
    if (IsPlainAscii(line)) return "rfc822; " + line;
    return "utf-8; " + AsciiLine(line, kAddressEscaped);
}

std::string PerMessageFields(const DeliveryReportInput& input)
{
    std::string mta = AsciiLine(LeadingToken(input.reportingMta));
    if (mta.empty()) mta = QualifiedHostName().empty() ? "localhost" : QualifiedHostName();
    // RFC 3464 section 2.2's order: the envelope id comes first.
    std::string out;
    const std::string envelopeId = AsciiLine(LeadingToken(input.envelopeId));
    if (!envelopeId.empty()) out += FoldedField("Original-Envelope-Id", envelopeId);
    out += FoldedField("Reporting-MTA", "dns; " + mta);
    if (input.arrivalDate > 0) out += FoldedField("Arrival-Date", ReportDate(input.arrivalDate));
    return out;
}

std::string PerRecipientFields(const RecipientReport& recipient)
{
    std::string out;
    if (!LeadingToken(recipient.originalAddress).empty()) {
        out += FoldedField("Original-Recipient", TypedAddress(recipient.originalAddress));
    }
    out += FoldedField("Final-Recipient", TypedAddress(recipient.address));
    out += FoldedField("Action", ActionName(recipient.action));
    out += FoldedField("Status", ReportStatus(recipient));
    const std::string remote = AsciiLine(LeadingToken(recipient.remoteMta));
    if (!remote.empty()) out += FoldedField("Remote-MTA", "dns; " + remote);
    const std::string diagnostic = AsciiLine(recipient.diagnostic);
    if (!diagnostic.empty()) out += FoldedField("Diagnostic-Code", "smtp; " + diagnostic);
    if (recipient.lastAttempt > 0) out += FoldedField("Last-Attempt-Date", ReportDate(recipient.lastAttempt));
    if (recipient.action == ReportAction::Delayed && recipient.willRetryUntil > 0) {
        out += FoldedField("Will-Retry-Until", ReportDate(recipient.willRetryUntil));
    }
    return out;
}

}  // namespace

std::string ReportStatus(const RecipientReport& recipient)
{
    if (IsStatusCode(recipient.status)) return recipient.status;
    const std::string ofReply = StatusOfReply(PrintableLine(recipient.diagnostic));
    if (!ofReply.empty()) return ofReply;
    if (recipient.expired && PrintableLine(recipient.diagnostic).empty()) return std::string(kExpiredStatus);
    return std::string(StatusOfAction(recipient.action));
}

std::string DeliveryStatusText(const DeliveryReportInput& input)
{
    std::string out = PerMessageFields(input);
    for (const RecipientReport& recipient : input.recipients) {
        out += "\r\n";
        out += PerRecipientFields(recipient);
    }
    return out;
}

}  // namespace mailagent
