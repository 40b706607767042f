/*
 * Keeps a message's notes up to date between attempts and turns them into one string and back.
 * NoteOutcome and NoteLocalRefusal find or add a recipient's note through NoteFor and then fill it
 * in; Sent and MarkSent handle the flag of each notice kind. EncodeNotes writes a list whose first
 * kHeadItems items describe the message and whose remaining items are themselves encoded lists,
 * one per recipient. DecodeNotes reads the same positions back, so the two must change together.
 */
#include "NoticeNotes.h"

#include <algorithm>
#include <charconv>

#include "QueueRowReader.h"
#include "QueueRows.h"
#include "SmtpReply.h"

namespace mailagent {
namespace {

// The first item of the stored form; another tells of a form this version
// cannot read.
constexpr const char* kNotesFormat = "notes1";
// As many as EncodeNotes writes for a recipient and DecodeRecipient reads by position; an item
// with any other count is refused.
constexpr std::size_t kRecipientFields = 8;
constexpr std::size_t kHeadItems = 4;  // format, flags, last problem, its code

std::string Number(std::int64_t value)
{
    return std::to_string(value);
}

// Takes the whole text or fails: "12x", an empty text and a number beyond 64 bits are all refused.
bool ReadNumber(const std::string& text, std::int64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool ReadFate(const std::string& text, RecipientFate& fate)
{
    std::int64_t value = 0;
    // The bound keeps the cast below to values up to Refused, so a fate numbered after it would
    // not read back until this test is widened.
    if (!ReadNumber(text, value) || value < 0 || value > static_cast<std::int64_t>(RecipientFate::Refused))
        return false;
    fate = static_cast<RecipientFate>(value);
    return true;
}

// The flags alone, of notes whose replies do not read: no notice goes twice.
NoticeNotes Flagged(const NoticeNotes& read)
{
    NoticeNotes notes;
    notes.failureSent = read.failureSent;
    notes.delaySent = read.delaySent;
    notes.successSent = read.successSent;
    return notes;
}

// The reference points into the vector, so it holds only until the next recipient is added.
RecipientNote& NoteFor(NoticeNotes& notes, const std::string& address)
{
    const auto found = std::find_if(notes.recipients.begin(), notes.recipients.end(),
                                    [&](const RecipientNote& note) { return note.address == address; });
    if (found != notes.recipients.end())
        return *found;
    RecipientNote& added = notes.recipients.emplace_back();
    added.address = address;
    return added;
}

bool DecodeRecipient(const std::string& item, RecipientNote& note)
{
    std::vector<std::string> fields;
    std::int64_t code = 0;
    if (!DecodeWholeList(item, fields) || fields.size() != kRecipientFields || !ReadFate(fields[1], note.fate) ||
        !ReadNumber(fields[2], code) || code < 0 || code > 999 || !ReadNumber(fields[5], note.when))
        return false;
    note.address = fields[0];
    note.code = static_cast<int>(code);
    note.status = fields[3];
    note.reply = fields[4];
    note.remoteMta = fields[6];
    note.serverReports = fields[7] == "1";
    return true;
}

}  // namespace

bool NoticeNotes::Sent(NoticeKind kind) const
{
    switch (kind) {
    case NoticeKind::Failure:
        return failureSent;
    case NoticeKind::Delay:
        return delaySent;
    case NoticeKind::Success:
        return successSent;
    }
    return false;
}

void NoticeNotes::MarkSent(NoticeKind kind)
{
    (kind == NoticeKind::Failure ? failureSent : kind == NoticeKind::Delay ? delaySent : successSent) = true;
}

// The pointer is into `recipients` and may end with the next change to that vector; null when the
// address has no note.
const RecipientNote* NoticeNotes::Find(const std::string& address) const
{
    const auto found = std::find_if(recipients.begin(), recipients.end(),
                                    [&](const RecipientNote& note) { return note.address == address; });
    return found != recipients.end() ? &*found : nullptr;
}

std::string StatusOf(int code, const std::optional<EnhancedCode>& enhanced)
{
    if (enhanced)
        return Number(enhanced->klass) + "." + Number(enhanced->subject) + "." + Number(enhanced->detail);
    // 550 gives "5.0.0"; 354 or 0 has no class that a status can carry and falls back to "4.0.0".
    const int klass = code / 100;
    return Number(klass == 2 || klass == 4 || klass == 5 ? klass : 4) + ".0.0";
}

void NoteOutcome(NoticeNotes& notes, const DeliveryOutcome& outcome, const std::string& relay, std::time_t when)
{
    // Set for every attempt, even when all recipients are settled already.
    notes.lastProblem = OneLine(OutcomeText(outcome));
    notes.lastCode = outcome.origin == ReplyOrigin::Server ? outcome.code : 0;
    for (const RecipientOutcome& recipient : outcome.recipients) {
        RecipientNote& note = NoteFor(notes, recipient.address);
        // A settled recipient keeps the reply that settled it.
        if (note.fate != RecipientFate::Pending)
            continue;
        note.fate = recipient.fate;
        note.when = when;
        // After a 451 and then an attempt with no answer, the note keeps the 451, its text and its
        // relay, while `fate` and `when` above are already those of the later attempt.
        if (recipient.code == 0 && note.code != 0)
            continue;  // no new word from a server: the last one stands
        note.code = recipient.code;
        note.status = recipient.code != 0 ? StatusOf(recipient.code, recipient.enhanced) : std::string();
        note.reply = OneLine(recipient.text);
        note.remoteMta = recipient.code != 0 ? relay : std::string();
        note.serverReports = recipient.dsnAccepted;
    }
}

void NoteLocalRefusal(NoticeNotes& notes, const std::string& address, const std::string& cause, std::time_t when)
{
    RecipientNote& note = NoteFor(notes, address);
    // Unlike NoteOutcome, this overwrites a note in any state; the code 0 tells that no server
    // replied.
    note.fate = RecipientFate::Refused;
    note.code = 0;
    note.status = "5.1.3";  // bad destination mailbox address syntax
    note.reply = OneLine(cause);
    note.remoteMta.clear();
    note.when = when;
}

std::string EncodeNotes(const NoticeNotes& notes)
{
    // Failure and delay sent give the flags item "fd"; no notice sent gives an empty item, which
    // still holds its place.
    std::vector<std::string> items{kNotesFormat,
                                   std::string(notes.failureSent ? "f" : "") + (notes.delaySent ? "d" : "") +
                                       (notes.successSent ? "s" : ""),
                                   notes.lastProblem, Number(notes.lastCode)};
    for (const RecipientNote& note : notes.recipients)
        items.push_back(queue_rows::EncodeList({note.address, Number(static_cast<int>(note.fate)), Number(note.code),
                                                note.status, note.reply, Number(note.when), note.remoteMta,
                                                note.serverReports ? "1" : "0"}));
    return queue_rows::EncodeList(items);
}

NoticeNotes DecodeNotes(const std::string& stored)
{
    NoticeNotes notes;
    std::vector<std::string> items;
    // Without the known format nothing is taken over, not even the flags. Past this test the flags
    // are read before anything that can fail, so that Flagged can keep them.
    if (!DecodeWholeList(stored, items) || items.size() < kHeadItems || items[0] != kNotesFormat)
        return {};
    notes.failureSent = items[1].find('f') != std::string::npos;
    notes.delaySent = items[1].find('d') != std::string::npos;
    notes.successSent = items[1].find('s') != std::string::npos;
    std::int64_t lastCode = 0;
    if (!ReadNumber(items[3], lastCode) || lastCode < 0 || lastCode > 999)
        return Flagged(notes);
    notes.lastProblem = items[2];
    notes.lastCode = static_cast<int>(lastCode);
    for (std::size_t i = kHeadItems; i < items.size(); ++i) {
        RecipientNote note;
        if (!DecodeRecipient(items[i], note))
            return Flagged(notes);
        notes.recipients.push_back(std::move(note));
    }
    return notes;
}

}  // namespace mailagent
