// A delivery status notification (RFC 3464) in a multipart/report (RFC 6522):
// the words for a person, the machine-readable status per recipient, and the
// original's header (or the whole original). Pure text: who sends it and
// where it goes are the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mailagent {

// Action of RFC 3464 for one recipient.
enum class ReportAction { Failed, Delayed, Delivered, Relayed };

struct RecipientReport {
    std::string address;          // the envelope address, bare
    std::string originalAddress;  // ORCPT, bare; empty when none was given
    ReportAction action = ReportAction::Failed;
    std::string status;           // "x.y.z": the reply's enhanced code, or derived from its basic code
    std::string remoteMta;        // the server's host name; empty when no server answered
    std::string diagnostic;       // the server's reply, printable, one line; empty when none
    std::string localReason;      // the agent's own words when no server answered (e.g. expired)
    std::int64_t lastAttempt = 0; // seconds of the system clock; 0 when never attempted
};

struct DeliveryReportInput {
    std::string reportingMta;    // this machine's host name
    std::string noticeFrom;      // From of the notice, e.g. "Mail Delivery System <MAILER-DAEMON@host>"
    std::string noticeTo;        // the original's envelope sender, bare
    std::string envelopeId;      // ENVID; empty for none
    std::int64_t arrivalDate = 0;   // when the original was spooled
    std::int64_t now = 0;           // the notice's Date
    std::string messageId;          // the notice's own Message-ID, "<local@domain>"
    std::string originalSubject;    // printable; for the notice's Subject and words
    std::vector<RecipientReport> recipients;      // those the notice is about
    std::vector<std::string> deliveredRecipients; // others that did get the message, for the words
    std::string originalHeader;  // the original's header block, CR LF lines
    std::string originalMessage; // the whole original when it is to be returned; empty otherwise
};

// The whole notice (header, blank line, body), CR LF lines of at most 998
// octets, with Auto-Submitted: auto-replied.
std::string ComposeDeliveryReport(const DeliveryReportInput& input);

}  // namespace mailagent
