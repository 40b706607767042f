// What the queue store's three units share: the SQLite helpers, the row
// encodings, the causes of failures, and the structures behind QueueStore's
// private declarations. Inside the store only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MessageQueueInterface.h"
#include "QueueStore.h"
#include "SqliteStatement.h"

namespace mailagent::queue_rows {

using store::Execute;
using store::Prepare;
using store::Statement;

// Long enough for another process's commit; bounded, so a stuck peer ends
// in a refused Spool rather than a hang.
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr const char* kLastIdSql = "SELECT last_id FROM counter";

// Each bind's result counts: a value SQLite cannot take (a blob over its
// length limit, no memory) must fail the record, never store a shorter one.
bool BindBytes(sqlite3_stmt* statement, int index, std::string_view bytes);
bool BindNumber(sqlite3_stmt* statement, int index, std::int64_t value);
// A statement prepared on first use and kept: preparing costs more than
// running one insert. Reset and unbound for each use; null when it cannot
// be prepared.
sqlite3_stmt* Reuse(sqlite3* db, Statement& slot, const char* sql);
// The first column of the first row of `sql`.
std::optional<std::int64_t> Number(sqlite3* db, const char* sql);
// The same through a statement kept in `slot` (Reuse), reset once read.
std::optional<std::int64_t> ReusedNumber(sqlite3* db, Statement& slot, const char* sql);
// Lists as "<length>:<bytes>" one after the other: any byte may appear in an
// item, and the stored form reads back exactly.
std::string EncodeList(const std::vector<std::string>& items);
// The header column: the block and its two boundaries as a list; NULL when
// there is no header.
bool BindHeader(sqlite3_stmt* statement, int index, const FixedHeader& header);
// The notices column (NoticeColumn.h); NULL for the default request.
bool BindNotices(sqlite3_stmt* statement, int index, const NoticeRequest& notices);
// The last failure on `db`, for people, and its kind.
std::string CauseOf(sqlite3* db);
QueueFault FaultOf(sqlite3* db);

}  // namespace mailagent::queue_rows

namespace mailagent {

// The committer's statements, prepared once.
struct QueueStore::WriterStatements {
    queue_rows::Statement insert, attempt, move, drop, times, purge, counter, guard, lastId;
};

// Asked before every attempt, so kept prepared like the committer's.
struct QueueStore::ReaderStatements {
    queue_rows::Statement lastId;
    queue_rows::Statement loadWaiting;
    queue_rows::Statement isWaiting;
    queue_rows::Statement waitingState;
    queue_rows::Statement finishedState;
};

// One record handed to the committer.
struct QueueStore::Job {
    enum class Kind { Append, AppendGroup, Attempt, Finish, Remove, Purge };
    Kind kind = Kind::Append;
    // AppendGroup: the caller's, alive while it waits; written whole or not at all.
    std::vector<GroupEntry>* group = nullptr;
    const QueuedMessage* message = nullptr;  // Append: the caller's, alive while it waits
    // Append of a text from a file: `head`, then `bodyLength` octets of
    // `fd` from `bodyOffset`, in place of message->prebuilt.
    const std::string* head = nullptr;
    FixedHeader header;  // Append, and an Attempt that gave a row its first
    NoticeRequest notices;  // Append
    int fd = -1;
    std::int64_t bodyOffset = 0;
    std::int64_t bodyLength = 0;
    std::uint32_t id = 0;
    std::int32_t status = 0;
    std::int64_t firstAttempt = 0;
    std::int64_t lastAttempt = 0;
    std::int64_t now = 0;
    bool attempted = false;
    std::string response;
    std::vector<std::string> pending;
    std::uint32_t accepted = 0;
    std::string notes;  // Attempt: the message's notice notes, encoded
    // Append of a notice: the message it tells of, and that message's notes
    // saying it went, written in the same transaction.
    std::uint32_t noticeFor = 0;
    MessageOutcome outcome = MessageOutcome::Waiting;
    // Results, set by the committer.
    std::uint64_t sequence = 0;
    std::uint32_t givenId = 0;
    bool ok = false;
    std::string error;
};

}  // namespace mailagent
