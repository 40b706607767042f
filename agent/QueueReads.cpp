// The queue store's reads: the waiting messages loaded for delivery, and the
// states a host asks for. One reader connection, under readerMutex_.
#include <utility>

#include "QueueRows.h"
#include "mailagent.h"

namespace mailagent {
namespace {

using namespace queue_rows;

// The first nine columns, which both tables' state queries share: id,
// status, spooled, first_attempt, last_attempt, attempts, last_response,
// to_text, subject.
void FillSharedColumns(sqlite3_stmt* row, MessageState& state)
{
    state.id = static_cast<std::uint32_t>(sqlite3_column_int64(row, 0));
    state.status = static_cast<std::int32_t>(sqlite3_column_int64(row, 1));
    state.spooledAt = sqlite3_column_int64(row, 2);
    state.firstAttempt = sqlite3_column_int64(row, 3);
    state.lastAttempt = sqlite3_column_int64(row, 4);
    state.attempts = static_cast<std::uint32_t>(sqlite3_column_int64(row, 5));
    state.lastResponse = ColumnBytes(row, 6);
    state.to = ColumnBytes(row, 7);
    state.subject = ColumnBytes(row, 8);
}

void FillFromWaitingRow(sqlite3_stmt* row, MessageState& state)
{
    // Columns: the shared nine, then cc, bcc, pending.
    FillSharedColumns(row, state);
    state.outcome = MessageOutcome::Waiting;
    // Files of earlier versions kept 2 here after a failed attempt; a
    // message still queued is waiting.
    state.status = kStatusWaiting;
    if (sqlite3_column_type(row, 11) != SQLITE_NULL && sqlite3_column_bytes(row, 11) > 0) {
        state.pendingRecipients = DecodeList(ColumnBytes(row, 11));
        return;
    }
    state.pendingRecipients = {state.to};
    for (auto& cc : DecodeList(ColumnBytes(row, 9)))
        state.pendingRecipients.push_back(std::move(cc));
    for (auto& bcc : DecodeList(ColumnBytes(row, 10)))
        state.pendingRecipients.push_back(std::move(bcc));
}

constexpr const char* kWaitingStateSql =
    "SELECT id, status, spooled, first_attempt, last_attempt, attempts, last_response, to_text, subject, cc, bcc,"
    " pending FROM waiting";

void FillFromFinishedRow(sqlite3_stmt* row, MessageState& state)
{
    // Columns: the shared nine, then outcome.
    FillSharedColumns(row, state);
    state.outcome = static_cast<MessageOutcome>(sqlite3_column_int64(row, 9));
    state.nextAttempt = 0;
    state.pendingRecipients.clear();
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
        const auto lastId = Number(reader_, "SELECT last_id FROM counter");
        const Statement select =
            Prepare(reader_,
                    "SELECT id, status, first_attempt, last_attempt, to_text, sender, extra, subject, body, cc, bcc,"
                    " attachments, prebuilt, pending, accepted FROM waiting WHERE id > ? ORDER BY id");
        if (lastId && select) {
            sqlite3_bind_int64(select.get(), 1, after);
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
                auto message = std::make_unique<QueuedMessage>();
                message->SetId(static_cast<std::uint32_t>(sqlite3_column_int64(select.get(), 0)));
                const std::time_t first = sqlite3_column_int64(select.get(), 2);
                const std::time_t last = sqlite3_column_int64(select.get(), 3);
                if (first != 0)
                    message->MarkAttempt(first);
                if (last != 0)
                    message->MarkAttempt(last);
                message->to = ColumnBytes(select.get(), 4);
                message->sender = ColumnBytes(select.get(), 5);
                message->extra = ColumnBytes(select.get(), 6);
                message->subject = ColumnBytes(select.get(), 7);
                message->body = ColumnBytes(select.get(), 8);
                message->cc = DecodeList(ColumnBytes(select.get(), 9));
                message->bcc = DecodeList(ColumnBytes(select.get(), 10));
                message->attachments = DecodeList(ColumnBytes(select.get(), 11));
                message->prebuilt = ColumnBytes(select.get(), 12);
                message->pendingRecipients = DecodeList(ColumnBytes(select.get(), 13));
                message->acceptedRecipients = static_cast<std::uint32_t>(sqlite3_column_int64(select.get(), 14));
                loaded.push_back({std::move(message)});
            }
            ok = step == SQLITE_DONE;
            highest = static_cast<std::uint32_t>(*lastId);
        }
    }
    Execute(reader_, "COMMIT");
    return ok;
}

bool QueueStore::IsWaiting(std::uint32_t id)
{
    std::lock_guard lock(readerMutex_);
    sqlite3_stmt* const select = Reuse(reader_, reading_->isWaiting, "SELECT 1 FROM waiting WHERE id = ?");
    if (select == nullptr)
        return true;  // cannot tell: delivering is safer than dropping
    sqlite3_bind_int64(select, 1, id);
    const int step = sqlite3_step(select);
    // A stepped statement holds its read snapshot until reset.
    sqlite3_reset(select);
    return step == SQLITE_ROW || step != SQLITE_DONE;
}

std::optional<MessageState> QueueStore::ReadState(std::uint32_t id)
{
    MessageState state;
    const Statement waiting = Prepare(reader_, (std::string(kWaitingStateSql) + " WHERE id = ?").c_str());
    if (waiting) {
        sqlite3_bind_int64(waiting.get(), 1, id);
        if (sqlite3_step(waiting.get()) == SQLITE_ROW) {
            FillFromWaitingRow(waiting.get(), state);
            return state;
        }
    }
    const Statement finished = Prepare(reader_, (std::string(kFinishedStateSql) + " WHERE id = ?").c_str());
    if (finished) {
        sqlite3_bind_int64(finished.get(), 1, id);
        if (sqlite3_step(finished.get()) == SQLITE_ROW) {
            FillFromFinishedRow(finished.get(), state);
            return state;
        }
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
