// The queue file: where it lives, how it is judged before any write, its
// schema, the opening of the store, and the delivery lock.
#include "QueueStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <utility>

#include "QueueRows.h"
#include "QueueWalFile.h"
#include "StoreFiles.h"

namespace mailagent {
namespace {

using namespace queue_rows;
using queue_rows::FaultOf;

// "MAIQ": tells the queue from the settings store and from any other database.
constexpr std::int64_t kApplicationId = 0x4d414951;
constexpr std::int64_t kSchemaVersion = 1;
constexpr std::chrono::milliseconds kWalRetryPause{10};
// Room for any process id (pid_max is at most 2^22), padded, and a newline.
constexpr int kHolderNoteWidth = 11;

// A folder or file the system would not make because the disk is full or
// read-only may be made later; any other refusal waits for the user.
QueueFault FaultOf(const store::StoreRefusal& refusal)
{
    using Kind = store::StoreRefusal::Kind;
    if (refusal.kind == Kind::NotPrivate)
        return QueueFault::NotPrivate;
    const int error = refusal.systemError;
    // The system error counts only for a refusal of kind SystemError: ENOSPC there gives
    // NotWritableNow, while EACCES falls through to Unusable.
    if (refusal.kind == Kind::SystemError && (error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO))
        return QueueFault::NotWritableNow;
    return QueueFault::Unusable;
}

std::string DamagedAdvice(const std::string& path, const std::string& what)
{
    return "the queue file " + path + " is " + what +
           "; it was left untouched and nothing is delivered from it. Move it aside (mv " + path + " " + path +
           ".bad) to start with an empty queue, or restore it from a backup";
}

bool CreateSchema(sqlite3* db)
{
    if (!Execute(db, "BEGIN IMMEDIATE"))
        return false;
    const bool made = [&] {
               const auto tables = Number(db, "SELECT count(*) FROM sqlite_master");
               if (tables && *tables != 0)
                   return true;  // another process made it meanwhile
               return Execute(db,
                              "CREATE TABLE counter (last_id INTEGER NOT NULL);"
                              "INSERT INTO counter VALUES (0);"
                              "CREATE TABLE waiting ("
                              " id INTEGER PRIMARY KEY, status INTEGER NOT NULL, spooled INTEGER NOT NULL,"
                              " first_attempt INTEGER NOT NULL DEFAULT 0, last_attempt INTEGER NOT NULL DEFAULT 0,"
                              " attempts INTEGER NOT NULL DEFAULT 0, last_response BLOB NOT NULL DEFAULT '',"
                              " to_text BLOB NOT NULL, sender BLOB NOT NULL, extra BLOB NOT NULL,"
                              " subject BLOB NOT NULL, body BLOB NOT NULL, cc BLOB NOT NULL, bcc BLOB NOT NULL,"
                              " attachments BLOB NOT NULL, prebuilt BLOB NOT NULL,"
                              " pending BLOB, accepted INTEGER NOT NULL DEFAULT 0, header BLOB, notices BLOB,"
                              " notes BLOB);"
                              "CREATE TABLE finished ("
                              " id INTEGER PRIMARY KEY, status INTEGER NOT NULL, spooled INTEGER NOT NULL,"
                              " first_attempt INTEGER NOT NULL, last_attempt INTEGER NOT NULL,"
                              " finished INTEGER NOT NULL, attempts INTEGER NOT NULL,"
                              " last_response BLOB NOT NULL, to_text BLOB NOT NULL, subject BLOB NOT NULL,"
                              " outcome INTEGER NOT NULL);"
                              "CREATE INDEX finished_by_time ON finished (finished);") &&
                      Execute(db, ("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str()) &&
                      Execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    }();
    if (made && Execute(db, "COMMIT"))
        return true;
    Execute(db, "ROLLBACK");
    return false;
}

// Columns that came after the first version of the file: the header block
// fixed at Spool, the notice request, and what the attempts said for the
// notices. A file made before one gains it here, its rows NULL: their
// messages get a header at their first attempt here, kept from then on, the
// default request and empty notes. A program of that time reads and writes
// the file as before, as it names every column it uses.
constexpr std::array<const char*, 3> kLaterColumns = {"header", "notices", "notes"};

// How many of kLaterColumns the file has.
std::string CountLaterColumnsSql()
{
    std::string sql = "SELECT count(*) FROM pragma_table_info('waiting') WHERE name IN (";
    for (const char* column : kLaterColumns)
        sql += std::string(sql.back() == '(' ? "'" : ", '") + column + "'";
    return sql + ")";
}

bool AddLaterColumns(sqlite3* db)
{
    if (!Execute(db, "BEGIN IMMEDIATE"))
        return false;
    bool added = true;
    for (const char* column : kLaterColumns) {
        const std::string name(column);
        const auto present =
            Number(db, ("SELECT count(*) FROM pragma_table_info('waiting') WHERE name = '" + name + "'").c_str());
        added = added && present &&
                (*present != 0 || Execute(db, ("ALTER TABLE waiting ADD COLUMN " + name + " BLOB").c_str()));
    }
    if (added && Execute(db, "COMMIT"))
        return true;
    Execute(db, "ROLLBACK");
    return false;
}

// The reader: read-only, so that it can judge the file before any other
// connection may write to it.
sqlite3* OpenReader(const std::string& path, std::string& error)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        queue_wal::VfsName()) != SQLITE_OK) {
        error = "the queue file " + path + " cannot be opened: " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Should it be the last to close, it leaves the WAL as the writer would.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
}

// What the judgement read of the file.
struct Examined {
    bool hasLaterColumns = false;  // every one of kLaterColumns
};

// Judges the file through the read-only `reader`, in one read transaction,
// so that a damaged or foreign file is never written to, not even by a
// journal-mode change.
bool Examine(sqlite3* reader, const std::string& path, Examined& examined, QueueFault& fault, std::string& error)
{
    fault = QueueFault::Unusable;
    const bool inTransaction = Execute(reader, "BEGIN");
    const auto tables = Number(reader, "SELECT count(*) FROM sqlite_master");
    const auto applicationId = Number(reader, "PRAGMA application_id");
    const auto version = Number(reader, "PRAGMA user_version");
    const bool checked = tables && applicationId && version &&
                         Number(reader, "SELECT count(*) FROM pragma_quick_check WHERE quick_check <> 'ok'") == 0;
    const int code = sqlite3_errcode(reader) & 0xff;
    const auto laterColumns = checked ? Number(reader, CountLaterColumnsSql().c_str()) : std::nullopt;
    if (inTransaction)
        Execute(reader, "COMMIT");
    if (!checked) {
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
            fault = QueueFault::Busy;
            error = "the queue file " + path + " stayed locked by another program; try again when it has finished";
        } else {
            fault = QueueFault::Damaged;
            error = DamagedAdvice(path, "damaged or not a database");
        }
        return false;
    }
    fault = QueueFault::Foreign;
    if (*tables != 0 || *applicationId != 0) {
        if (*applicationId != kApplicationId) {
            error = DamagedAdvice(path, "another program's database");
            return false;
        }
        if (*version != kSchemaVersion) {
            error = DamagedAdvice(path, "of another version (" + std::to_string(*version) + ") of this program");
            return false;
        }
    }
    examined.hasLaterColumns = laterColumns == static_cast<std::int64_t>(kLaterColumns.size());
    fault = QueueFault::None;
    return true;
}

// Switching a file to WAL needs it to itself for a moment, and SQLite
// answers that wait with SQLITE_BUSY at once instead of through the busy
// handler: two processes opening a new queue together meet exactly there.
bool EnterWalMode(sqlite3* db)
{
    // The deadline is on the steady clock, so a change of the system time neither shortens nor
    // stretches the wait.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        if (Execute(db, "PRAGMA journal_mode = WAL"))
            return true;
        if ((sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(kWalRetryPause);
    }
}

sqlite3* Connect(const std::string& path, QueueFault& fault, std::string& error)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        queue_wal::VfsName()) != SQLITE_OK) {
        fault = db != nullptr ? FaultOf(db) : QueueFault::NotWritableNow;
        error = "the queue file " + path + " cannot be opened: " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // FULL: in WAL mode every commit is fsync'd, which is what lets Spool
    // promise that a message it gave an id to survives a crash. So the WAL
    // is durable as it stands, and the checkpoint a close would make (two
    // more syncs for every one-shot command) is left to the automatic one
    // of a later commit; the next start reads the WAL as it is.
    if (!EnterWalMode(db) || !Execute(db, "PRAGMA synchronous = FULL") ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
        fault = FaultOf(db);
        error = "the queue file " + path + " cannot be used: " + CauseOf(db);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

// An empty result is passed on to Open, which turns it into an error.
std::optional<store::StoreFolder> QueueFolder()
{
    return store::StateFolder();
}

std::unique_ptr<QueueStore> QueueStore::Open(const std::optional<store::StoreFolder>& folder, QueueFault& fault,
                                             std::string& error)
{
    fault = QueueFault::Unusable;
    if (!folder) {
        error = "no queue folder: neither XDG_STATE_HOME nor a home folder is known";
        return nullptr;
    }
    // Someone who could change the folder or the file could read every
    // queued message or slip in one of their own.
    const std::string path = folder->Path() + "/" + kQueueFileName;
    store::StoreRefusal refusal;
    if (!store::EnsurePrivateDirectory(*folder, refusal) || !store::EnsurePrivateFile(path, refusal)) {
        fault = FaultOf(refusal);
        error = refusal.sentence;
        return nullptr;
    }
    // Closed on every way out until the store takes it.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> reader(OpenReader(path, error), sqlite3_close);
    if (!reader)
        return nullptr;
    Examined examined;
    if (!Examine(reader.get(), path, examined, fault, error))
        return nullptr;

    const std::string lockPath = path + ".lock";
    if (!store::EnsurePrivateFile(lockPath, refusal)) {
        fault = FaultOf(refusal);
        error = refusal.sentence;
        return nullptr;
    }
    const int lockFd = open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lockFd < 0) {
        fault = QueueFault::Unusable;
        error = "the queue's lock file " + lockPath + " cannot be opened";
        return nullptr;
    }
    sqlite3* writer = Connect(path, fault, error);
    // CreateSchema's write transaction runs on every opening, so that a file
    // held locked past the wait is refused here, never at the first Spool.
    // Columns only ever come: those the reader found need no second one.
    const bool setUp =
        writer != nullptr && CreateSchema(writer) && (examined.hasLaterColumns || AddLaterColumns(writer));
    if (!setUp) {
        if (writer != nullptr) {
            fault = FaultOf(writer);
            error = "the queue file " + path + " cannot be set up: " + CauseOf(writer);
        }
        sqlite3_close(writer);
        close(lockFd);
        return nullptr;
    }
    // After the set-up's commit, so that a queue file made now has its
    // entries synced by SQLite as ever; from the next start on, no commit
    // syncs the folder again.
    queue_wal::EnsureDurableWal(folder->Path(), path);
    fault = QueueFault::None;
    return std::unique_ptr<QueueStore>(new QueueStore(path, writer, reader.release(), lockFd));
}

bool QueueStore::TryHoldDelivery()
{
    if (!holdsDelivery_) {
        holdsDelivery_ = flock(lockFd_, LOCK_EX | LOCK_NB) == 0;
        if (holdsDelivery_)
            NoteHolder();
    }
    return holdsDelivery_;
}

// The holder's process id in the lock file, for another process that wants
// it to flush; only a note, so a holder that cannot write it still delivers.
// Padded to one width, so that it overwrites any earlier one without the
// truncation that would cost a metadata write at every start.
void QueueStore::NoteHolder()
{
    std::array<char, kHolderNoteWidth + 1> note{};
    const int length = std::snprintf(note.data(), note.size(), "%-*d\n", kHolderNoteWidth - 1, getpid());
    if (length != kHolderNoteWidth)
        return;
    [[maybe_unused]] const ssize_t written = pwrite(lockFd_, note.data(), kHolderNoteWidth, 0);
}

void QueueStore::ReleaseDelivery()
{
    if (holdsDelivery_) {
        flock(lockFd_, LOCK_UN);
        // So that a process waiting for the lock learns it is free.
        TellCommitted();
    }
    holdsDelivery_ = false;
}

void QueueStore::TellCommitted()
{
    // Only a notice: a file that keeps its time tells nobody, and nothing is lost.
    futimens(lockFd_, nullptr);
}

bool QueueStore::HoldsDelivery() const
{
    return holdsDelivery_;
}

}  // namespace mailagent
