#include "SqliteStore.h"

#include <sqlite3.h>

#include <memory>
#include <utility>

#include "Registry.h"
#include "SqliteStatement.h"

namespace mailagent::store {
namespace {

// "MAIL" — tells our file from any other SQLite database.
constexpr std::int64_t kApplicationId = 0x4d41494c;
// IsOurs wants exactly this number, so raising it makes Open refuse existing files unless a
// conversion is added there.
constexpr std::int64_t kSchemaVersion = 1;
// Long enough for another process's write to finish; bounded, so a stuck
// peer ends in an error rather than a hang.
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kBusyReason = "locked by another program";

// Each bind's result counts: a value SQLite cannot take must fail the
// statement, never store a shorter one.
bool BindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
           SQLITE_OK;
}

bool BindValue(sqlite3_stmt* statement, int index, const StoredValue& value)
{
    switch (value.kind) {
    case ValueKind::String:
        return BindText(statement, index, value.bytes);
    case ValueKind::Password:
        return sqlite3_bind_blob64(statement, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    case ValueKind::Int:
    case ValueKind::Bool:
        break;
    }
    return sqlite3_bind_int64(statement, index, value.number) == SQLITE_OK;
}

// Nullopt means the query failed, which callers must keep apart from 0, the application id of a
// database that was never marked.
std::optional<std::int64_t> PragmaNumber(sqlite3* db, const char* sql)
{
    const Statement statement = Prepare(db, sql);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

// After a failed statement: another connection held the file past the wait.
bool WasBusy(sqlite3* db)
{
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5, which is SQLITE_BUSY.
    const int primary = sqlite3_errcode(db) & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool PassesQuickCheck(sqlite3* db)
{
    // A sound database answers with the single row "ok", so the first row is enough to decide.
    const Statement statement = Prepare(db, "PRAGMA quick_check");
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW)
        return false;
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    return verdict != nullptr && std::string(verdict) == "ok";
}

// What an opening reads of the file before it is used, in one read
// transaction: one lock and one look at the file for all of it.
struct FirstLook {
    std::optional<std::int64_t> applicationId;
    bool intact = false;  // readable, and the quick check found nothing wrong
    bool busy = false;    // not intact because another connection held the file past the wait
    std::optional<std::int64_t> userVersion;  // read when the application id is set
    std::optional<std::int64_t> tables;       // read when it is not
};

FirstLook LookAt(sqlite3* db)
{
    FirstLook look;
    const bool inTransaction = Execute(db, "BEGIN");
    look.applicationId = PragmaNumber(db, "PRAGMA application_id");
    look.intact = look.applicationId && PassesQuickCheck(db);
    look.busy = !look.intact && WasBusy(db);
    if (look.intact && *look.applicationId != 0)
        look.userVersion = PragmaNumber(db, "PRAGMA user_version");
    else if (look.intact)
        look.tables = PragmaNumber(db, "SELECT count(*) FROM sqlite_master");
    if (inTransaction)
        Execute(db, "COMMIT");
    return look;
}

// Runs `step` in one IMMEDIATE transaction; nothing stays changed unless it
// and the commit succeed.
template <typename Step>
bool InWriteTransaction(sqlite3* db, Step step)
{
    // IMMEDIATE takes the write lock now, so what `step` reads stays true until the commit. A
    // failed BEGIN returns without a ROLLBACK, which leaves its error code for WasBusy.
    if (!Execute(db, "BEGIN IMMEDIATE"))
        return false;
    if (step() && Execute(db, "COMMIT"))
        return true;
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail.
    Execute(db, "ROLLBACK");
    return false;
}

// Makes an empty database ours; another process may be doing the same, so
// the emptiness is checked again inside the write transaction.
bool Initialise(sqlite3* db)
{
    return InWriteTransaction(db, [db] {
        const auto tables = PragmaNumber(db, "SELECT count(*) FROM sqlite_master");
        const auto applicationId = PragmaNumber(db, "PRAGMA application_id");
        if (!tables || !applicationId)
            return false;
        // Either another process has just set the file up or it belongs to someone else. Nothing
        // is changed in both cases, and Open tells them apart with IsOurs.
        if (*tables != 0 || *applicationId != 0)
            return true;
        // The value column has no declared type, so SQLite keeps text, blob or integer as bound;
        // ValueOfRow relies on that.
        return Execute(db,
                       "CREATE TABLE settings ("
                       " location TEXT NOT NULL, name TEXT NOT NULL,"
                       " kind INTEGER NOT NULL, value,"
                       " PRIMARY KEY (location, name)) WITHOUT ROWID") &&
               Execute(db, ("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str()) &&
               Execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    });
}

bool IsOurs(sqlite3* db)
{
    return PragmaNumber(db, "PRAGMA application_id") == kApplicationId &&
           PragmaNumber(db, "PRAGMA user_version") == kSchemaVersion;
}

bool IsKnownKind(std::int64_t kind)
{
    // This relies on String being the first kind and Bool the last; a kind added after Bool would
    // be refused here.
    return kind >= static_cast<int>(ValueKind::String) && kind <= static_cast<int>(ValueKind::Bool);
}

// A value of the kind's own column type, or nullopt for a row another
// program wrote differently.
std::optional<StoredValue> ValueOfRow(sqlite3_stmt* row, int kindColumn, int valueColumn)
{
    const std::int64_t kindNumber = sqlite3_column_int64(row, kindColumn);
    if (!IsKnownKind(kindNumber))
        return std::nullopt;
    StoredValue value{static_cast<ValueKind>(kindNumber), 0, {}};
    const int type = sqlite3_column_type(row, valueColumn);
    switch (value.kind) {
    case ValueKind::String:
    case ValueKind::Password: {
        const int wanted = value.kind == ValueKind::String ? SQLITE_TEXT : SQLITE_BLOB;
        if (type != wanted)
            return std::nullopt;
        // SQLite returns null for an empty blob, hence the "" below. The length is passed
        // explicitly because a sealed password may contain NUL bytes.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row, valueColumn));
        value.bytes.assign(bytes == nullptr ? "" : bytes,
                           static_cast<std::size_t>(sqlite3_column_bytes(row, valueColumn)));
        return value;
    }
    case ValueKind::Int:
    case ValueKind::Bool:
        if (type != SQLITE_INTEGER)
            return std::nullopt;
        value.number = sqlite3_column_int64(row, valueColumn);
        return value;
    }
    return std::nullopt;
}

// The readable values of `location` by name into `values`; false when the
// file could not be read to the end.
bool CollectValues(sqlite3* db, const std::string& location, std::vector<NamedValue>& values)
{
    const Statement statement = Prepare(db, "SELECT name, kind, value FROM settings WHERE location = ? ORDER BY name");
    if (!statement || !BindText(statement.get(), 1, location))
        return false;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        auto value = ValueOfRow(statement.get(), 1, 2);
        if (name != nullptr && value)
            values.push_back({name, std::move(*value)});
    }
    return stepped == SQLITE_DONE;
}

}  // namespace

std::optional<SqliteStore> SqliteStore::Open(const std::string& path, bool writable, StoreFault& fault,
                                             std::string& error)
{
    fault = StoreFault::Unusable;
    sqlite3* db = nullptr;
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return std::nullopt;
    }
    SqliteStore store(db, writable);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    const FirstLook look = LookAt(db);
    if (!look.intact) {
        if (look.busy) {
            fault = StoreFault::Busy;
            error = std::string(kBusyReason) + " (waited " + std::to_string(kBusyTimeoutMs / 1000) +
                    " s); try again when it has finished";
        } else {
            error = "not a database, or damaged";
        }
        return std::nullopt;
    }
    bool ours = *look.applicationId == kApplicationId && look.userVersion == kSchemaVersion;
    if (*look.applicationId == 0 && writable) {
        if (!Initialise(db)) {
            if (WasBusy(db))
                fault = StoreFault::Busy;
            error = "cannot be set up as a settings store";
            return std::nullopt;
        }
        // Another process may have set it up meanwhile, or it has tables of another program's.
        ours = IsOurs(db);
    }
    const bool neverWritten = *look.applicationId == 0 && !writable && look.tables == 0;
    if (!neverWritten && !ours) {
        error = "another program's database";
        return std::nullopt;
    }
    fault = StoreFault::None;
    return store;
}

SqliteStore::SqliteStore(sqlite3* db, bool writable) : db_(db), writable_(writable) {}

// The source is left with null, so its destructor does not close the connection a second time.
SqliteStore::SqliteStore(SqliteStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), writable_(other.writable_)
{
}

SqliteStore::~SqliteStore()
{
    // This closes the connection only if no statement is left on it. The methods keep theirs
    // local, so they are finalised before each one returns. Null is ignored.
    sqlite3_close(db_);
}

std::optional<StoredValue> SqliteStore::Read(const std::string& location, const std::string& name) const
{
    const Statement statement = Prepare(db_, "SELECT kind, value FROM settings WHERE location = ? AND name = ?");
    if (!statement || !BindText(statement.get(), 1, location) || !BindText(statement.get(), 2, name))
        return std::nullopt;
    if (sqlite3_step(statement.get()) != SQLITE_ROW)
        return std::nullopt;
    return ValueOfRow(statement.get(), 0, 1);
}

std::vector<NamedValue> SqliteStore::ReadAll(const std::string& location) const
{
    std::vector<NamedValue> values;
    CollectValues(db_, location, values);
    return values;
}

bool SqliteStore::ReadAllAtVersion(const std::string& location, std::vector<NamedValue>& values,
                                   std::int64_t& version) const
{
    if (!Execute(db_, "BEGIN"))
        return false;
    const bool collected = CollectValues(db_, location, values);
    const std::optional<std::int64_t> read = collected ? DataVersion() : std::nullopt;
    if (!Execute(db_, "COMMIT"))
        Execute(db_, "ROLLBACK");
    if (!read)
        return false;
    version = *read;
    return true;
}

bool SqliteStore::Write(const std::string& location, const std::string& name, const StoredValue& value)
{
    return writable_ && InWriteTransaction(db_, [&] {
               const Statement statement =
                   Prepare(db_,
                           "INSERT INTO settings (location, name, kind, value) VALUES (?, ?, ?, ?)"
                           " ON CONFLICT (location, name) DO UPDATE"
                           " SET kind = excluded.kind, value = excluded.value");
               return statement && BindText(statement.get(), 1, location) && BindText(statement.get(), 2, name) &&
                      sqlite3_bind_int(statement.get(), 3, static_cast<int>(value.kind)) == SQLITE_OK &&
                      BindValue(statement.get(), 4, value) && sqlite3_step(statement.get()) == SQLITE_DONE;
           });
}

bool SqliteStore::Remove(const std::string& location, const std::string& name)
{
    return writable_ && InWriteTransaction(db_, [&] {
               const Statement statement = Prepare(db_, "DELETE FROM settings WHERE location = ? AND name = ?");
               return statement && BindText(statement.get(), 1, location) && BindText(statement.get(), 2, name) &&
                      sqlite3_step(statement.get()) == SQLITE_DONE;
           });
}

std::optional<std::int64_t> SqliteStore::DataVersion() const
{
    return PragmaNumber(db_, "PRAGMA data_version");
}

}  // namespace mailagent::store
