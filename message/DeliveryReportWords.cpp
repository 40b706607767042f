// The words for a person: what happened to which recipient, what the server
// said and what can be done, in the order a reader needs them.
#include <array>

#include "DeliveryReportText.h"

namespace mailagent {

namespace {

// A recipient's heading is indented by two spaces, what belongs to it by four, and the server's
// own words by eight, so a quoted reply stands apart from the notice's own sentences.
constexpr std::string_view kRecipientIndent = "    ";
constexpr std::string_view kReplyIndent = "        ";

// A prefix that ends in a dot covers a whole subject; one without it stands for a single detail.
// AdviceFor takes the first row that fits, so a detail row such as "1.1" must stand before its
// subject row "1.", which would otherwise take its statuses.
struct Advice {
    // The status without its class: a subject and detail ("1.1") or a
    // subject alone ("1.").
    std::string_view statusPrefix;
    std::string_view words;
};

// The first row that matches the status's subject and detail.
constexpr std::array<Advice, 9> kAdvice = {{
    {"1.1", "The receiving server knows no mailbox of this name: check the address for typing errors."},
    {"1.2", "The part after the @ names no domain that receives mail: check it for typing errors."},
    {"1.", "The address was refused as it is written: check it for typing errors."},
    {"2.2", "The recipient's mailbox is full: try again later, or reach the recipient another way."},
    {"2.", "The recipient's mailbox does not take mail at present: reach the recipient another way."},
    {"3.4", "The message is larger than the receiving server accepts: send it again smaller, for "
            "example with large files shared as a link."},
    {"4.7", "No server took the message before the mail system gave up on it. The recipient's "
            "server may be down or unreachable: try again later and check the domain of the address."},
    {"4.", "The recipient's server could not be reached: check the domain of the address, or try again later."},
    {"7.", "The receiving server refused the message under its own rules. Ask the recipient, or the "
           "administrator of the recipient's mail, and quote the server's reply above."},
}};
// Used when no row fits: "5.0.0" leaves "0.0", and no row starts with subject 0.
constexpr std::string_view kGeneralAdvice =
    "The reply above says why. When it is unclear, send this notice to the administrator of your mail.";

// Relayed leaves the switch for the last return, which also gives any value outside the
// enumerators a text. With no default label, a compiler that checks enum switches can point out an
// action added later.
std::string_view Opening(ReportAction kind)
{
    switch (kind) {
    case ReportAction::Failed:
        return "Your message could not be delivered to the recipients below. The mail system has stopped "
               "trying to deliver it to them.";
    case ReportAction::Delayed:
        return "Your message has not yet been delivered to the recipients below. Nothing needs to be done "
               "now: the mail system keeps trying, and tells you again only if it gives up.";
    case ReportAction::Delivered:
        return "Your message has been delivered to the recipients below, as you asked to be told.";
    case ReportAction::Relayed:
        break;
    }
    return "Your message has been handed on to the recipients' mail servers below, which took it over. "
           "They may not report its delivery.";
}

// The words that end a recipient's heading. They follow that recipient's own action, while Opening
// follows the action of the whole notice.
std::string_view Outcome(ReportAction action)
{
    switch (action) {
    case ReportAction::Failed:
        return "Failed.";
    case ReportAction::Delayed:
        return "Delayed, still being tried.";
    case ReportAction::Delivered:
        return "Delivered.";
    case ReportAction::Relayed:
        break;
    }
    return "Handed on.";
}

// Expects the "x.y.z" form ReportStatus returns and ignores the class x, so "4.2.2" and "5.2.2"
// get the same words. The result views a string literal and does not depend on `status` staying
// alive.
std::string_view AdviceFor(std::string_view status)
{
    // Drops the class and its dot. The min keeps substr from throwing when the status is shorter
    // than two characters.
    const std::string_view subjectAndDetail = status.substr(std::min<std::size_t>(2, status.size()));
    for (const Advice& advice : kAdvice) {
        if (subjectAndDetail.starts_with(advice.statusPrefix)) {
            // A detail must match as a whole number: "5.1.10" leaves "1.10", which starts with
            // "1.1" but goes on with a digit, so that row is passed over and "1." gives the words.
            // The size test comes before the index, which would otherwise read past the end.
            const bool whole = advice.statusPrefix.back() == '.' ||
                               subjectAndDetail.size() == advice.statusPrefix.size() ||
                               subjectAndDetail[advice.statusPrefix.size()] == '.';
            if (whole) return advice.words;
        }
    }
    return kGeneralAdvice;
}

std::string AddressLine(std::string_view address)
{
    return "<" + LeadingToken(address) + ">";
}

// Heading, reply, local reason, retry limit and advice, each left out when it has nothing to say
// except the heading. The advice must stay below the reply, because its words point to "the
// server's reply above".
std::string RecipientParagraphs(const RecipientReport& recipient)
{
    std::string heading = AddressLine(recipient.address);
    const std::string original = LeadingToken(recipient.originalAddress);
    // Tokens are compared, not the raw strings, so two addresses that differ only after a space or
    // line break are not shown as two.
    if (!original.empty() && original != LeadingToken(recipient.address)) {
        heading += ", as first addressed " + AddressLine(original);
    }
    heading += ": ";
    heading += Outcome(recipient.action);
    std::string out = WrappedParagraph(heading, "  ");

    const std::string reply = PrintableLine(recipient.diagnostic);
    const std::string remote = LeadingToken(recipient.remoteMta);
    // Tested after PrintableLine, so a diagnostic of nothing but spaces and line breaks counts as
    // no reply.
    if (!reply.empty()) {
        out += WrappedParagraph(remote.empty() ? "The server answered:" : "The server " + remote + " answered:",
                                kRecipientIndent);
        out += WrappedParagraph(reply, kReplyIndent);
    }
    const std::string reason = PrintableLine(recipient.localReason);
    if (!reason.empty()) out += WrappedParagraph(reason, kRecipientIndent);
    // A time of zero or less stands for no known limit and prints no date.
    if (recipient.action == ReportAction::Delayed && recipient.willRetryUntil > 0) {
        out += WrappedParagraph("It will be tried until " + ReportDate(recipient.willRetryUntil) + ".",
                                kRecipientIndent);
    }
    // ReportStatus also fills the Status field of the machine-readable part, so both parts rest on
    // one status. With no valid status set, the reply "552 5.2.2 full" gives "5.2.2", and the
    // advice is that of row "2.2".
    if (recipient.action == ReportAction::Failed) {
        out += WrappedParagraph("What you can do: " + std::string(AdviceFor(ReportStatus(recipient))),
                                kRecipientIndent);
    }
    return out;
}

// The subject line is always written, with "(none)" for a subject that is empty once made
// printable; the date only when it is above zero.
std::string MessageLines(const DeliveryReportInput& input)
{
    std::string out;
    const std::string subject = PrintableLine(input.originalSubject);
    out += WrappedParagraph("Subject: " + (subject.empty() ? std::string("(none)") : subject), "  ");
    if (input.arrivalDate > 0) out += WrappedParagraph("Sent: " + ReportDate(input.arrivalDate), "  ");
    return out;
}

}  // namespace

std::string HumanReadableText(const DeliveryReportInput& input, bool wholeOriginal)
{
    // One failed recipient among delayed ones makes the whole notice open as a failure; the
    // headings below still tell each recipient's own outcome.
    const ReportAction kind = NoticeKind(input);
    const std::string host = LeadingToken(input.reportingMta);
    std::string out = WrappedParagraph("This is the mail system at " + (host.empty() ? "this host" : host) + ".");
    out += "\r\n";
    out += WrappedParagraph(std::string(Opening(kind)));
    out += "\r\n";
    out += MessageLines(input);
    // The blank line goes before each recipient, which also parts the first one from the message
    // lines above.
    for (const RecipientReport& recipient : input.recipients) {
        out += "\r\n";
        out += RecipientParagraphs(recipient);
    }
    // These addresses come from a list of their own and get no outcome, reply or advice.
    if (!input.deliveredRecipients.empty()) {
        out += "\r\n";
        out += WrappedParagraph("The message was delivered to its other recipients:");
        for (const std::string& address : input.deliveredRecipients) {
            out += WrappedParagraph(AddressLine(address), "  ");
        }
    }
    // `wholeOriginal` only chooses the sentence here, so the caller must pass what it really
    // attaches.
    out += "\r\n";
    out += WrappedParagraph(wholeOriginal ? "Your message is attached below."
                                           : "The header of your message is attached below.");
    return out;
}

}  // namespace mailagent
