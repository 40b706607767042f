/*
 * Binds values to the queue's SQL statements, runs small queries for one number, and turns
 * SQLite's error codes into texts and fault kinds. Lists become one blob through EncodeList, which
 * DecodeWholeList reads back. CauseOf and FaultOf read the connection's latest error, so they must
 * run before another call on it replaces that.
 */
#include "QueueRows.h"

#include "NoticeColumn.h"


namespace mailagent::queue_rows {

bool BindBytes(sqlite3_stmt* statement, int index, std::string_view bytes)
{
    // Never a null pointer: SQLite would store NULL, not an empty blob.
    const char* data = bytes.data() != nullptr ? bytes.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; BindHeader and BindNotices
    // pass temporary strings that are gone before the statement runs.
    return sqlite3_bind_blob64(statement, index, data, bytes.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool BindHeader(sqlite3_stmt* statement, int index, const FixedHeader& header)
{
    if (header.block.empty())
        return sqlite3_bind_null(statement, index) == SQLITE_OK;
    // An empty boundary is still written, as 0:, so the list keeps its three places.
    return BindBytes(statement, index, EncodeList({header.block, header.outerBoundary, header.innerBoundary}));
}

bool BindNotices(sqlite3_stmt* statement, int index, const NoticeRequest& notices)
{
    const std::optional<std::vector<std::string>> items = NoticeColumnItems(notices);
    if (!items)
        return sqlite3_bind_null(statement, index) == SQLITE_OK;
    return BindBytes(statement, index, EncodeList(*items));
}

bool BindNumber(sqlite3_stmt* statement, int index, std::int64_t value)
{
    return sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

sqlite3_stmt* Reuse(sqlite3* db, Statement& slot, const char* sql)
{
    // The SQL is used only while the slot is empty, so a slot must keep to one text and one
    // connection. A failed prepare leaves it empty for another try.
    if (!slot) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            return nullptr;
        slot.reset(statement);
    }
    // Its result is ignored, as it repeats the failure of the previous run. A reset alone keeps
    // old bindings, hence the clearing after it.
    sqlite3_reset(slot.get());
    sqlite3_clear_bindings(slot.get());
    return slot.get();
}

std::optional<std::int64_t> Number(sqlite3* db, const char* sql)
{
    const Statement statement = Prepare(db, sql);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

std::optional<std::int64_t> ReusedNumber(sqlite3* db, Statement& slot, const char* sql)
{
    sqlite3_stmt* const statement = Reuse(db, slot, sql);
    if (statement == nullptr)
        return std::nullopt;
    std::optional<std::int64_t> number;
    if (sqlite3_step(statement) == SQLITE_ROW)
        number = sqlite3_column_int64(statement, 0);
    // A stepped statement holds its read snapshot until reset.
    sqlite3_reset(statement);
    return number;
}

std::string EncodeList(const std::vector<std::string>& items)
{
    std::string encoded;
    // The length counts bytes: a:b and cd give 3:a:b2:cd, and an empty list gives an empty string.
    for (const auto& item : items)
        encoded += std::to_string(item.size()) + ":" + item;
    return encoded;
}

std::string CauseOf(sqlite3* db)
{
    // The low byte is the primary code: an extended write error, 778, becomes 10, SQLITE_IOERR.
    switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_FULL:
        return "the disk is full";
    case SQLITE_READONLY:
        return "the queue file is read-only";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "another program held the queue file locked for more than " + std::to_string(kBusyTimeoutMs / 1000) +
               " s";
    case SQLITE_IOERR:
        return "the disk reported a write error";
    case SQLITE_NOMEM:
        return "out of memory";
    default:
        return sqlite3_errmsg(db);
    }
}

QueueFault FaultOf(sqlite3* db)
{
    switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
        return QueueFault::NotWritableNow;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QueueFault::Busy;
    default:
        return QueueFault::Unusable;
    }
}

}  // namespace mailagent::queue_rows
