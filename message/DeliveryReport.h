// A delivery status notification (RFC 3464) in a multipart/report (RFC 6522):
// the words for a person, the machine-readable status per recipient, and the
// original's header (or the whole original). Pure text: who sends it and
// where it goes are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent {

// A whole original returned in a notice stays under this; a larger one is
// returned as its header.
inline constexpr std::size_t kMaxReturnedMessageBytes = 1024 * 1024;

// Action of RFC 3464 for one recipient.
enum class ReportAction { Failed, Delayed, Delivered, Relayed };

struct RecipientReport {
    std::string address;          // the envelope address, bare
    std::string originalAddress;  // ORCPT, bare; empty when none was given
    ReportAction action = ReportAction::Failed;
    // "x.y.z": the reply's enhanced code; empty (or malformed) to have it
    // derived, see ReportStatus.
    std::string status;
    std::string remoteMta;        // the server's host name; empty when no server answered
    std::string diagnostic;       // the server's reply, one line; empty when none
    std::string localReason;      // the agent's own words when no server answered (e.g. expired)
    bool expired = false;         // given up because the message waited too long
    std::int64_t lastAttempt = 0; // seconds of the system clock; 0 when never attempted
    std::int64_t willRetryUntil = 0;  // for Delayed: when the agent gives up; 0 when unknown
};

struct DeliveryReportInput {
    std::string reportingMta;    // this machine's host name
    std::string noticeFrom;      // From of the notice, e.g. "Mail Delivery System <MAILER-DAEMON@host>"
    std::string noticeTo;        // the original's envelope sender, bare
    std::string envelopeId;      // ENVID, xtext decoded; empty for none
    std::int64_t arrivalDate = 0;   // when the original was spooled
    std::int64_t now = 0;           // the notice's Date
    std::string messageId;          // the notice's own Message-ID, "<local@domain>"; empty for a fresh one
    std::string originalSubject;    // for the notice's Subject and words
    std::vector<RecipientReport> recipients;      // those the notice is about
    std::vector<std::string> deliveredRecipients; // others that did get the message, for the words
    std::string originalHeader;  // the original's header block
    std::string originalMessage; // the whole original when it is to be returned; empty otherwise
};

// The Status field of `recipient`: its own status when it is a well-formed
// "x.y.z" of class 2, 4 or 5; else the enhanced code that follows the basic
// code at the start of its diagnostic ("550 5.1.1 ..."); else derived from
// that basic code (2yz 2.0.0, 4yz 4.0.0, 5yz 5.0.0); else 4.4.7 when it
// expired with no reply (RFC 3463: delivery time expired); else from its
// action (2.0.0 delivered or relayed, 4.0.0 delayed, 5.0.0 failed).
std::string ReportStatus(const RecipientReport& recipient);

// The whole notice (header, blank line, body), CR LF lines of at most 998
// octets, with Auto-Submitted: auto-replied. Every input text is made
// printable first: no control byte of a reply or an address can end a line
// or start a field. The whole original goes as message/rfc822 when given
// and every line of it fits; otherwise its header as text/rfc822-headers.
// Fails only by throwing std::bad_alloc.
std::string ComposeDeliveryReport(const DeliveryReportInput& input);

}  // namespace mailagent
