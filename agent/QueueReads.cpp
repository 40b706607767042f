// The queue store's reads: the waiting messages loaded for delivery, and the
// states a host asks for. One reader connection, under readerMutex_.
#include <utility>

#include "QueueRowReader.h"
#include "QueueRows.h"
#include "mailagent.h"

namespace mailagent {
namespace {

using namespace queue_rows;

// The header fixed at Spool; none when NULL (a row of an earlier version)
// or not one of three parts, and the message then gets a new one.
FixedHeader HeaderOf(RowReader& row, int column)
{
    if (row.IsNull(column))
        return {};
    std::vector<std::string> parts = row.List(column, "header");
    if (parts.size() != 3)
        return {};
    return {std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

// The first nine columns, which both tables' state queries share: id,
// status, spooled, first_attempt, last_attempt, attempts, last_response,
// to_text, subject.
void FillSharedColumns(RowReader& row, MessageState& state)
{
    state.id = row.Id(0, "id");
    state.status = row.Status(1, "status");
    state.spooledAt = row.Time(2, "spooled");
    state.firstAttempt = row.Time(3, "first_attempt");
    state.lastAttempt = row.Time(4, "last_attempt");
    state.attempts = row.Count(5, "attempts");
    state.lastResponse = row.Bytes(6);
    state.to = row.Bytes(7);
    state.subject = row.Bytes(8);
}

// A damaged row says so where its last answer would stand.
void NoteDamage(const RowReader& row, MessageState& state)
{
    if (row.Damaged())
        state.lastResponse = DamagedRowResponse(row.Damage());
}

void FillFromWaitingRow(sqlite3_stmt* statement, MessageState& state)
{
    // Columns: the shared nine, then cc, bcc, pending, and accepted and
    // notices, read only to be checked.
    RowReader row(statement);
    FillSharedColumns(row, state);
    state.outcome = MessageOutcome::Waiting;
    // Files of earlier versions kept 2 here after a failed attempt; a
    // message still queued is waiting.
    state.status = kStatusWaiting;
    const std::vector<std::string> cc = row.List(9, "cc");
    const std::vector<std::string> bcc = row.List(10, "bcc");
    const std::vector<std::string> pending = row.IsNull(11) ? std::vector<std::string>() : row.List(11, "pending");
    row.Count(12, "accepted");
    row.Notices(13, "notices");
    if (!pending.empty()) {
        state.pendingRecipients = pending;
    } else {
        state.pendingRecipients = {state.to};
        state.pendingRecipients.insert(state.pendingRecipients.end(), cc.begin(), cc.end());
        state.pendingRecipients.insert(state.pendingRecipients.end(), bcc.begin(), bcc.end());
    }
    NoteDamage(row, state);
}

constexpr const char* kWaitingStateSql =
    "SELECT id, status, spooled, first_attempt, last_attempt, attempts, last_response, to_text, subject, cc, bcc,"
    " pending, accepted, notices FROM waiting";

void FillFromFinishedRow(sqlite3_stmt* statement, MessageState& state)
{
    // Columns: the shared nine, then outcome.
    RowReader row(statement);
    FillSharedColumns(row, state);
    state.outcome = row.Outcome(9, "outcome");
    state.nextAttempt = 0;
    state.pendingRecipients.clear();
    NoteDamage(row, state);
}

constexpr const char* kFinishedStateSql =
    "SELECT id, status, spooled, first_attempt, last_attempt, attempts, last_response, to_text, subject, outcome"
    " FROM finished";

}  // namespace

bool QueueStore::LoadWaiting(std::uint32_t after, std::vector<LoadedMessage>& loaded, std::uint32_t& highest)
{
    std::lock_guard lock(readerMutex_);
    // One read transaction: the counter and the rows come from one snapshot,
    // so no id at or below `highest` can be committed after it.
    if (!Execute(reader_, "BEGIN"))
        return false;
    bool ok = false;
    {
        const auto lastId = ReusedNumber(reader_, reading_->lastId, kLastIdSql);
        sqlite3_stmt* const select =
            Reuse(reader_, reading_->loadWaiting,
                  "SELECT id, status, first_attempt, last_attempt, to_text, sender, extra, subject, body, cc, bcc,"
                  " attachments, prebuilt, pending, accepted, spooled, attempts, header, notices, notes"
                  " FROM waiting"
                  " WHERE id > ? ORDER BY id");
        if (lastId && select != nullptr && BindNumber(select, 1, after)) {
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(select)) == SQLITE_ROW) {
                if (auto message = ReadWaitingMessage(select))
                    loaded.push_back(std::move(*message));
            }
            sqlite3_reset(select);
            // A counter out of range could hand out ids again: nothing is loaded.
            ok = step == SQLITE_DONE && *lastId >= 0 && *lastId <= std::int64_t{UINT32_MAX};
            if (!ok && step == SQLITE_DONE)
                NoteDamagedRow(0, "the counter's last_id " + std::to_string(*lastId) + " is out of range");
            highest = ok ? static_cast<std::uint32_t>(*lastId) : 0;
        }
    }
    Execute(reader_, "COMMIT");
    if (!ok)
        loaded.clear();
    return ok;
}

std::optional<LoadedMessage> QueueStore::ReadWaitingMessage(sqlite3_stmt* statement)
{
    // Columns: id, status, first_attempt, last_attempt, to_text, sender, extra,
    // subject, body, cc, bcc, attachments, prebuilt, pending, accepted, and
    // spooled, attempts, header, notices and notes.
    RowReader row(statement);
    auto message = std::make_unique<SpooledMessage>();
    message->SetId(row.Id(0, "id"));
    row.Status(1, "status");
    const std::time_t first = row.Time(2, "first_attempt");
    const std::time_t last = row.Time(3, "last_attempt");
    if (first != 0)
        message->MarkAttempt(first);
    if (last != 0)
        message->MarkAttempt(last);
    message->to = row.Bytes(4);
    message->sender = row.Bytes(5);
    message->extra = row.Bytes(6);
    message->subject = row.Bytes(7);
    message->body = row.Bytes(8);
    message->cc = row.List(9, "cc");
    message->bcc = row.List(10, "bcc");
    message->attachments = row.List(11, "attachments");
    message->prebuilt = row.Bytes(12);
    message->pendingRecipients = row.IsNull(13) ? std::vector<std::string>() : row.List(13, "pending");
    message->acceptedRecipients = row.Count(14, "accepted");
    message->arrival = row.Time(15, "spooled");
    message->attempts = row.Count(16, "attempts");
    message->header = HeaderOf(row, 17);
    message->notices = row.Notices(18, "notices");
    if (!row.IsNull(19))
        message->noticeNotes = DecodeNotes(row.Bytes(19));
    if (row.Damaged()) {
        NoteDamagedRow(static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0)), row.Damage());
        return std::nullopt;
    }
    return LoadedMessage{std::move(message)};
}

void QueueStore::NoteDamagedRow(std::uint32_t id, const std::string& damage)
{
    if (reportedDamage_.insert(id).second)
        damageNotes_.push_back({id, damage});
}

std::vector<QueueStore::DamageNote> QueueStore::TakeDamageNotes()
{
    std::lock_guard lock(readerMutex_);
    return std::exchange(damageNotes_, {});
}

bool QueueStore::IsWaiting(std::uint32_t id)
{
    std::lock_guard lock(readerMutex_);
    sqlite3_stmt* const select = Reuse(reader_, reading_->isWaiting, "SELECT 1 FROM waiting WHERE id = ?");
    if (select == nullptr || !BindNumber(select, 1, id))
        return true;  // cannot tell: delivering is safer than dropping
    const int step = sqlite3_step(select);
    // A stepped statement holds its read snapshot until reset.
    sqlite3_reset(select);
    return step == SQLITE_ROW || step != SQLITE_DONE;
}

std::optional<MessageState> QueueStore::ReadState(std::uint32_t id)
{
    // Kept prepared: a host waiting for a batch reads thousands of states a look.
    static const std::string waitingSql = std::string(kWaitingStateSql) + " WHERE id = ?";
    static const std::string finishedSql = std::string(kFinishedStateSql) + " WHERE id = ?";
    MessageState state;
    // Each statement is reset once read, so that it holds no read snapshot.
    sqlite3_stmt* const waiting = Reuse(reader_, reading_->waitingState, waitingSql.c_str());
    if (waiting != nullptr && BindNumber(waiting, 1, id)) {
        const bool found = sqlite3_step(waiting) == SQLITE_ROW;
        if (found)
            FillFromWaitingRow(waiting, state);
        sqlite3_reset(waiting);
        if (found)
            return state;
    }
    sqlite3_stmt* const finished = Reuse(reader_, reading_->finishedState, finishedSql.c_str());
    if (finished != nullptr && BindNumber(finished, 1, id)) {
        const bool found = sqlite3_step(finished) == SQLITE_ROW;
        if (found)
            FillFromFinishedRow(finished, state);
        sqlite3_reset(finished);
        if (found)
            return state;
    }
    return std::nullopt;
}

std::optional<MessageState> QueueStore::State(std::uint32_t id)
{
    std::lock_guard lock(readerMutex_);
    return ReadState(id);
}

std::vector<MessageState> QueueStore::States(const std::vector<std::uint32_t>& ids)
{
    std::vector<MessageState> states;
    std::lock_guard lock(readerMutex_);
    Execute(reader_, "BEGIN");
    for (const std::uint32_t id : ids) {
        if (auto state = ReadState(id))
            states.push_back(std::move(*state));
    }
    Execute(reader_, "COMMIT");
    return states;
}

std::size_t QueueStore::CountWaiting()
{
    std::lock_guard lock(readerMutex_);
    return static_cast<std::size_t>(Number(reader_, "SELECT count(*) FROM waiting").value_or(0));
}

std::vector<MessageState> QueueStore::AllWaiting()
{
    std::vector<MessageState> states;
    std::lock_guard lock(readerMutex_);
    const Statement select = Prepare(reader_, (std::string(kWaitingStateSql) + " ORDER BY id").c_str());
    while (select && sqlite3_step(select.get()) == SQLITE_ROW) {
        MessageState state;
        FillFromWaitingRow(select.get(), state);
        states.push_back(std::move(state));
    }
    return states;
}

}  // namespace mailagent
