// The few SQLite calls both stores make the same way: a statement that
// finalises itself, and a statement run for its success alone.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace mailagent::store {

struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Null when `sql` does not compile on `db`; sqlite3_errmsg tells why.
inline Statement Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        return nullptr;
    return Statement(statement);
}

inline bool Execute(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace mailagent::store
