// The SQLite file behind the settings: one table of (location, name, kind,
// value), marked with an application id so that no other database is taken
// for a settings store.
//
// Every write is one IMMEDIATE transaction: the write lock is taken before
// anything is read, so two processes writing at once wait for each other
// (busy time limit) instead of failing on a lock upgrade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Registry.h"

struct sqlite3;

namespace mailagent::store {

// The kind column. Numbers are stored in files: never renumber.
enum class ValueKind : int { String = 0, Password = 1, Int = 2, Bool = 3 };

struct StoredValue {
    ValueKind kind;
    std::int64_t number = 0;  // Int and Bool
    std::string bytes;        // String and Password
};

struct NamedValue {
    std::string name;
    StoredValue value;
};

class SqliteStore {
public:
    // Opens the existing file `path`; a file with no tables is made a settings
    // store (when `writable`). Nullopt when it is not a database, is corrupt,
    // or is another program's database (StoreFault::Unusable), or when
    // another connection held it past the wait (StoreFault::Busy); such a
    // file is not written to. `error` then says why.
    static std::optional<SqliteStore> Open(const std::string& path, bool writable, StoreFault& fault,
                                           std::string& error);

    SqliteStore(SqliteStore&& other) noexcept;
    SqliteStore& operator=(SqliteStore&& other) = delete;
    SqliteStore(const SqliteStore&) = delete;
    ~SqliteStore();

    // Nullopt when missing or unreadable; a value whose column type does not
    // match its kind is also missing.
    std::optional<StoredValue> Read(const std::string& location, const std::string& name) const;
    std::vector<NamedValue> ReadAll(const std::string& location) const;
    // ReadAll and DataVersion in one read transaction, so that the version is
    // that of the values; false (nothing certain) when either fails.
    bool ReadAllAtVersion(const std::string& location, std::vector<NamedValue>& values,
                          std::int64_t& version) const;
    // Both false when not writable or the transaction failed (nothing changed).
    bool Write(const std::string& location, const std::string& name, const StoredValue& value);
    bool Remove(const std::string& location, const std::string& name);
    // SQLite's data version of this connection; nullopt when unreadable.
    std::optional<std::int64_t> DataVersion() const;

private:
    SqliteStore(sqlite3* db, bool writable);

    sqlite3* db_;
    bool writable_;
};

}  // namespace mailagent::store
