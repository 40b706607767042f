// What the agent keeps of a message's attempts for the notice its sender may
// get: each recipient's last reply, who was delivered, and which notices
// went already. Stored with the message in the queue, so that a restart
// between a refusal and the message's end still reports the reply, and never
// sends a notice twice.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "DeliveryOutcome.h"

namespace mailagent {

// Success: the sender asked to hear of the delivery (NOTIFY=SUCCESS) and
// the server took no such request over.
enum class NoticeKind : std::uint8_t { Failure, Delay, Success };

struct RecipientNote {
    std::string address;  // the envelope address, bare
    RecipientFate fate = RecipientFate::Pending;
    int code = 0;          // the server's reply code; 0 when the agent itself refused
    std::string status;    // "x.y.z"
    std::string reply;     // the server's reply, or the agent's own reason, printable and on one line
    std::string remoteMta; // the relay that answered; empty for the exchangers or no answer
    std::int64_t when = 0;
    // The server took the sender's DSN request with it: what becomes of it
    // after the server's 250 is the server's to report.
    bool serverReports = false;
};

struct NoticeNotes {
    std::vector<RecipientNote> recipients;
    // How the last attempt ended: the server's last reply (to MAIL FROM, say)
    // or the agent's own text (a refused connection, a broken session).
    std::string lastProblem;
    int lastCode = 0;  // that reply's code; 0 for the agent's own text
    bool failureSent = false;
    bool delaySent = false;
    bool successSent = false;

    bool Sent(NoticeKind kind) const;
    void MarkSent(NoticeKind kind);
    bool Empty() const { return recipients.empty() && lastProblem.empty() && !failureSent && !delaySent && !successSent; }
    const RecipientNote* Find(const std::string& address) const;
};

// RFC 3463's status of a reply: its enhanced code, or one derived from its
// basic code's class ("5.0.0", "4.0.0").
std::string StatusOf(int code, const std::optional<EnhancedCode>& enhanced);

// Takes in what one attempt said of each recipient at `when`; `relay` is the
// server it went to, empty for the exchangers.
void NoteOutcome(NoticeNotes& notes, const DeliveryOutcome& outcome, const std::string& relay, std::time_t when);
// A recipient the agent refused itself, before any server saw it.
void NoteLocalRefusal(NoticeNotes& notes, const std::string& address, const std::string& cause, std::time_t when);

// The stored form, and its reading: a form that does not read back whole
// loses its replies but keeps which notices went, so that damage costs a
// notice's detail, never a second notice.
std::string EncodeNotes(const NoticeNotes& notes);
NoticeNotes DecodeNotes(const std::string& stored);

}  // namespace mailagent
