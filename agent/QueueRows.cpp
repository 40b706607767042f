#include "QueueRows.h"

#include <cstdlib>

namespace mailagent::queue_rows {

void BindBytes(sqlite3_stmt* statement, int index, const std::string& bytes)
{
    sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

std::string ColumnBytes(sqlite3_stmt* statement, int column)
{
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
}

sqlite3_stmt* Reuse(sqlite3* db, Statement& slot, const char* sql)
{
    if (!slot) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            return nullptr;
        slot.reset(statement);
    }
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

std::string EncodeList(const std::vector<std::string>& items)
{
    std::string encoded;
    for (const auto& item : items)
        encoded += std::to_string(item.size()) + ":" + item;
    return encoded;
}

std::vector<std::string> DecodeList(const std::string& encoded)
{
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at < encoded.size()) {
        const std::size_t colon = encoded.find(':', at);
        if (colon == std::string::npos)
            break;
        const std::size_t size = std::strtoull(encoded.c_str() + at, nullptr, 10);
        if (size > encoded.size() - colon - 1)
            break;
        items.push_back(encoded.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    return items;
}

std::string CauseOf(sqlite3* db)
{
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
