#include "QueueStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <cstdlib>
#include <thread>
#include <utility>

#include "QueueRows.h"
#include "SqliteStatement.h"
#include "StoreFiles.h"
#include "mailagent.h"

namespace mailagent {
namespace {

using store::Execute;
using store::Prepare;
using store::Statement;

// "MAIQ": tells the queue from the settings store and from any other database.
constexpr std::int64_t kApplicationId = 0x4d414951;
constexpr std::int64_t kSchemaVersion = 1;
// Long enough for another process's commit; bounded, so a stuck peer ends
// in a refused Spool rather than a hang.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::chrono::milliseconds kWalRetryPause{10};
// One transaction takes at most this many records, so one huge batch cannot
// hold the write lock for long.
constexpr std::size_t kMaxBatch = 512;
constexpr const char* kRemovedResponse = "removed from the queue on request";

// Each bind's result counts: a value SQLite cannot take (a blob over its
// length limit, no memory) must fail the record, never store a shorter one.
bool BindBytes(sqlite3_stmt* statement, int index, std::string_view bytes)
{
    // Never a null pointer: SQLite would store NULL, not an empty blob.
    const char* data = bytes.data() != nullptr ? bytes.data() : "";
    return sqlite3_bind_blob64(statement, index, data, bytes.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool BindNumber(sqlite3_stmt* statement, int index, std::int64_t value)
{
    return sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

constexpr std::size_t kPieceOctets = 64 * 1024;

// Reads exactly `size` octets at `offset`; false at an error or an early end.
bool ReadExactly(int fd, char* into, std::size_t size, std::int64_t offset)
{
    while (size > 0) {
        const ssize_t got = pread(fd, into, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// A statement prepared on first use and kept: preparing costs more than
// running one insert. Reset and unbound for each use.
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

// The kind of a failure CauseOf describes.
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

// A folder or file the system would not make because the disk is full or
// read-only may be made later; any other refusal waits for the user.
QueueFault FaultOf(const store::StoreRefusal& refusal)
{
    using Kind = store::StoreRefusal::Kind;
    if (refusal.kind == Kind::NotPrivate)
        return QueueFault::NotPrivate;
    const int error = refusal.systemError;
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
                              " pending BLOB, accepted INTEGER NOT NULL DEFAULT 0);"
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

// Judges the file through a read-only connection first, so that a damaged
// or foreign file is never written to, not even by a journal-mode change.
bool Examine(const std::string& path, QueueFault& fault, std::string& error)
{
    fault = QueueFault::Unusable;
    sqlite3* probe = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(probe, sqlite3_close);
    if (opened != SQLITE_OK) {
        error = "the queue file " + path + " cannot be opened: " + (probe ? sqlite3_errmsg(probe) : "out of memory");
        return false;
    }
    sqlite3_busy_timeout(probe, kBusyTimeoutMs);
    const auto tables = Number(probe, "SELECT count(*) FROM sqlite_master");
    const auto applicationId = Number(probe, "PRAGMA application_id");
    const auto version = Number(probe, "PRAGMA user_version");
    if (!tables || !applicationId || !version || Number(probe, "SELECT count(*) FROM pragma_quick_check "
                                                               "WHERE quick_check <> 'ok'") != 0) {
        const int code = sqlite3_errcode(probe) & 0xff;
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
    fault = QueueFault::None;
    return true;
}

// Switching a file to WAL needs it to itself for a moment, and SQLite
// answers that wait with SQLITE_BUSY at once instead of through the busy
// handler: two processes opening a new queue together meet exactly there.
bool EnterWalMode(sqlite3* db)
{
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
                        nullptr) != SQLITE_OK) {
        fault = db != nullptr ? FaultOf(db) : QueueFault::NotWritableNow;
        error = "the queue file " + path + " cannot be opened: " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // FULL: in WAL mode every commit is fsync'd, which is what lets Spool
    // promise that a message it gave an id to survives a crash.
    if (!EnterWalMode(db) || !Execute(db, "PRAGMA synchronous = FULL")) {
        fault = FaultOf(db);
        error = "the queue file " + path + " cannot be used: " + CauseOf(db);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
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
    // Columns: the shared nine, then cc, bcc, pending, and accepted, read
    // only to be checked.
    RowReader row(statement);
    FillSharedColumns(row, state);
    state.outcome = MessageOutcome::Waiting;
    const std::vector<std::string> cc = row.List(9, "cc");
    const std::vector<std::string> bcc = row.List(10, "bcc");
    const std::vector<std::string> pending = row.IsNull(11) ? std::vector<std::string>() : row.List(11, "pending");
    row.Count(12, "accepted");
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
    " pending, accepted FROM waiting";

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

std::optional<store::StoreFolder> QueueFolder()
{
    return store::StateFolder();
}

struct QueueStore::WriterStatements {
    Statement insert, attempt, move, drop, times, purge, counter;
};

// Asked before every attempt, so kept prepared like the committer's.
struct QueueStore::ReaderStatements {
    Statement isWaiting;
};

struct QueueStore::Job {
    enum class Kind { Append, Attempt, Finish, Remove, Purge };
    Kind kind = Kind::Append;
    const QueuedMessage* message = nullptr;  // Append: the caller's, alive while it waits
    // Append of a text from a file: `head`, then `bodyLength` octets of
    // `fd` from `bodyOffset`, in place of message->prebuilt.
    const std::string* head = nullptr;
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
    MessageOutcome outcome = MessageOutcome::Waiting;
    // Results, set by the committer.
    std::uint64_t sequence = 0;
    std::uint32_t givenId = 0;
    bool ok = false;
    std::string error;
};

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
    if (!Examine(path, fault, error))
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
    sqlite3* reader = writer != nullptr ? Connect(path, fault, error) : nullptr;
    if (reader == nullptr || !CreateSchema(writer)) {
        if (reader != nullptr) {
            fault = FaultOf(writer);
            error = "the queue file " + path + " cannot be set up: " + CauseOf(writer);
        }
        sqlite3_close(reader);
        sqlite3_close(writer);
        close(lockFd);
        return nullptr;
    }
    fault = QueueFault::None;
    return std::unique_ptr<QueueStore>(new QueueStore(path, writer, reader, lockFd));
}

QueueStore::QueueStore(std::string path, sqlite3* writer, sqlite3* reader, int lockFd)
    : path_(std::move(path)), writer_(writer), reader_(reader), lockFd_(lockFd),
      cached_(std::make_unique<WriterStatements>()), reading_(std::make_unique<ReaderStatements>())
{
    committer_ = std::thread(&QueueStore::CommitLoop, this);
}

QueueStore::~QueueStore()
{
    {
        std::lock_guard lock(jobsMutex_);
        stopping_ = true;
    }
    jobsReady_.notify_all();
    committer_.join();
    cached_.reset();
    reading_.reset();
    sqlite3_close(reader_);
    sqlite3_close(writer_);
    close(lockFd_);  // lets go of the delivery lock too
}

std::uint64_t QueueStore::Submit(std::shared_ptr<Job> job)
{
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(jobsMutex_);
        sequence = job->sequence = ++submitted_;
        jobs_.push_back(std::move(job));
    }
    jobsReady_.notify_one();
    return sequence;
}

void QueueStore::WaitFor(std::uint64_t sequence)
{
    std::unique_lock lock(jobsMutex_);
    jobsDone_.wait(lock, [&] { return committed_ >= sequence; });
}

void QueueStore::CommitLoop()
{
    std::unique_lock lock(jobsMutex_);
    for (;;) {
        jobsReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
            return;  // stopping, and everything handed in is done
        std::vector<std::shared_ptr<Job>> batch;
        while (!jobs_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        lock.unlock();
        RunBatch(batch);
        lock.lock();
        const bool anyFailed = std::any_of(batch.begin(), batch.end(), [](const auto& job) { return !job->ok; });
        failedSinceSync_ = failedSinceSync_ || anyFailed;
        committed_ = batch.back()->sequence;
        jobsDone_.notify_all();
        if (anyFailed)
            ReportUnrecorded(batch, lock);
    }
}

void QueueStore::OnUnrecorded(UnrecordedReport report)
{
    std::lock_guard lock(jobsMutex_);
    unrecorded_ = std::move(report);
}

void QueueStore::ReportUnrecorded(const std::vector<std::shared_ptr<Job>>& batch, std::unique_lock<std::mutex>& lock)
{
    const UnrecordedReport report = unrecorded_;
    if (!report)
        return;
    lock.unlock();
    for (const auto& job : batch) {
        // Spools and removals have a caller waiting, who says so.
        const bool outcome = job->kind == Job::Kind::Attempt || job->kind == Job::Kind::Finish;
        if (outcome && !job->ok)
            report(job->id, job->kind == Job::Kind::Finish, job->error);
    }
    lock.lock();
}

bool QueueStore::InsertWaiting(const Job& job, std::int64_t id)
{
    sqlite3_stmt* const insert =
        Reuse(writer_, cached_->insert,
              "INSERT INTO waiting (id, status, spooled, to_text, sender, extra, subject, body, cc, bcc,"
              " attachments, prebuilt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (insert == nullptr)
        return false;
    const QueuedMessage& m = *job.message;
    const bool streamed = job.head != nullptr;
    const std::int64_t textSize = streamed ? static_cast<std::int64_t>(job.head->size()) + job.bodyLength : 0;
    const bool bound =
        BindNumber(insert, 1, id) && BindNumber(insert, 2, kStatusWaiting) && BindNumber(insert, 3, job.now) &&
        BindBytes(insert, 4, m.to) && BindBytes(insert, 5, m.sender) && BindBytes(insert, 6, m.extra) &&
        BindBytes(insert, 7, m.subject) && BindBytes(insert, 8, m.body) && BindBytes(insert, 9, EncodeList(m.cc)) &&
        BindBytes(insert, 10, EncodeList(m.bcc)) && BindBytes(insert, 11, EncodeList(m.attachments)) &&
        (streamed ? sqlite3_bind_zeroblob64(insert, 12, static_cast<sqlite3_uint64>(textSize)) == SQLITE_OK
                  : BindBytes(insert, 12, m.prebuilt));
    if (!bound || sqlite3_step(insert) != SQLITE_DONE)
        return false;
    return !streamed || WriteStreamedText(job, id);
}

// Fills the zeroed text of row `id` inside the batch's transaction, so that
// the message exists only once all of it is written.
bool QueueStore::WriteStreamedText(const Job& job, std::int64_t id)
{
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(writer_, "main", "waiting", "prebuilt", id, 1, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return false;
    }
    const std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> owner(blob, sqlite3_blob_close);
    // The blob was made at this size, so every offset fits SQLite's int.
    const auto headSize = static_cast<int>(job.head->size());
    if (sqlite3_blob_write(blob, job.head->data(), headSize, 0) != SQLITE_OK)
        return false;
    std::string piece(kPieceOctets, '\0');
    for (std::int64_t done = 0; done < job.bodyLength;) {
        const auto size = static_cast<std::size_t>(std::min<std::int64_t>(kPieceOctets, job.bodyLength - done));
        if (!ReadExactly(job.fd, piece.data(), size, job.bodyOffset + done))
            return false;
        if (sqlite3_blob_write(blob, piece.data(), static_cast<int>(size), static_cast<int>(headSize + done)) !=
            SQLITE_OK)
            return false;
        done += static_cast<std::int64_t>(size);
    }
    return true;
}

void QueueStore::RunBatch(std::vector<std::shared_ptr<Job>>& batch)
{
    const auto runAll = [this](const std::vector<std::shared_ptr<Job>>& jobs) {
        if (!Execute(writer_, "BEGIN IMMEDIATE"))
            return false;
        const auto lastId = Number(writer_, "SELECT last_id FROM counter");
        // A counter out of range would give ids that wrap or repeat.
        const bool counterInRange = lastId && *lastId >= 0 && *lastId <= std::int64_t{UINT32_MAX};
        bool ok = counterInRange;
        std::int64_t next = counterInRange ? *lastId : 0;
        for (const auto& job : jobs) {
            if (!ok)
                break;
            switch (job->kind) {
            case Job::Kind::Append: {
                // Ids are 32 bits and never reused: once spent, nothing more is taken.
                if (next >= std::int64_t{UINT32_MAX}) {
                    ok = false;
                    break;
                }
                ok = InsertWaiting(*job, next + 1);
                if (ok)
                    job->givenId = static_cast<std::uint32_t>(++next);
                break;
            }
            case Job::Kind::Attempt: {
                sqlite3_stmt* const update =
                    Reuse(writer_, cached_->attempt,
                            "UPDATE waiting SET status = ?, first_attempt = ?, last_attempt = ?,"
                            " attempts = attempts + 1, last_response = ?, pending = ?, accepted = ? WHERE id = ?");
                ok = update != nullptr;
                // NULL: every recipient still, as before the first attempt.
                ok = ok && BindNumber(update, 1, job->status) && BindNumber(update, 2, job->firstAttempt) &&
                     BindNumber(update, 3, job->lastAttempt) && BindBytes(update, 4, job->response) &&
                     (job->pending.empty() ? sqlite3_bind_null(update, 5) == SQLITE_OK
                                           : BindBytes(update, 5, EncodeList(job->pending))) &&
                     BindNumber(update, 6, job->accepted) && BindNumber(update, 7, job->id) &&
                     sqlite3_step(update) == SQLITE_DONE;
                break;
            }
            case Job::Kind::Finish:
            case Job::Kind::Remove: {
                sqlite3_stmt* const move = Reuse(
                    writer_, cached_->move,
                    "INSERT OR REPLACE INTO finished (id, status, spooled, first_attempt, last_attempt, finished,"
                    " attempts, last_response, to_text, subject, outcome)"
                    " SELECT id, ?, spooled, ?, ?, ?, attempts + ?, ?, to_text, subject, ? FROM waiting WHERE id = ?");
                sqlite3_stmt* const drop = Reuse(writer_, cached_->drop, "DELETE FROM waiting WHERE id = ?");
                ok = move != nullptr && drop != nullptr;
                ok = ok && BindNumber(move, 1, job->status) && BindNumber(move, 2, job->firstAttempt) &&
                     BindNumber(move, 3, job->lastAttempt) && BindNumber(move, 4, job->now) &&
                     BindNumber(move, 5, job->attempted ? 1 : 0) && BindBytes(move, 6, job->response) &&
                     BindNumber(move, 7, static_cast<std::int64_t>(job->outcome)) && BindNumber(move, 8, job->id) &&
                     BindNumber(drop, 1, job->id);
                if (ok) {
                    if (job->kind == Job::Kind::Remove) {
                        // A removal keeps the attempt times the row already has.
                        sqlite3_stmt* const times = Reuse(
                            writer_, cached_->times, "SELECT first_attempt, last_attempt FROM waiting WHERE id = ?");
                        ok = times != nullptr && BindNumber(times, 1, job->id);
                        if (ok && sqlite3_step(times) == SQLITE_ROW)
                            ok = BindNumber(move, 2, sqlite3_column_int64(times, 0)) &&
                                 BindNumber(move, 3, sqlite3_column_int64(times, 1));
                        if (times)
                            sqlite3_reset(times);
                    }
                    ok = ok && sqlite3_step(move) == SQLITE_DONE && sqlite3_step(drop) == SQLITE_DONE;
                    job->givenId = ok && sqlite3_changes(writer_) > 0 ? job->id : 0;
                }
                break;
            }
            case Job::Kind::Purge: {
                sqlite3_stmt* const purge = Reuse(writer_, cached_->purge, "DELETE FROM finished WHERE finished < ?");
                ok = purge != nullptr;
                ok = ok && BindNumber(purge, 1, job->now - kFinishedKeptSeconds) && sqlite3_step(purge) == SQLITE_DONE;
                break;
            }
            }
        }
        if (ok && next != lastId.value_or(0)) {
            sqlite3_stmt* const counter = Reuse(writer_, cached_->counter, "UPDATE counter SET last_id = ?");
            ok = counter != nullptr;
            ok = ok && BindNumber(counter, 1, next) && sqlite3_step(counter) == SQLITE_DONE;
        }
        if (ok && Execute(writer_, "COMMIT"))
            return true;
        const std::string cause = lastId && !counterInRange ? "the counter's last_id " + std::to_string(*lastId) +
                                                                     " is out of range; the queue file is damaged"
                                                               : CauseOf(writer_);
        Execute(writer_, "ROLLBACK");
        for (const auto& job : jobs)
            job->error = cause;
        return false;
    };

    const auto settle = [](const std::vector<std::shared_ptr<Job>>& jobs, bool ok) {
        for (const auto& job : jobs) {
            job->ok = ok;
            if (!ok)
                job->givenId = 0;
        }
    };
    if (runAll(batch)) {
        settle(batch, true);
        return;
    }
    if (batch.size() == 1) {
        settle(batch, false);
        return;
    }
    // One record that cannot be written (a body too big for the disk) must
    // not take the others down with it.
    for (const auto& job : batch) {
        const std::vector<std::shared_ptr<Job>> single{job};
        settle(single, runAll(single));
    }
}

std::uint32_t QueueStore::Append(const QueuedMessage& message, std::time_t now, std::string& error)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Append;
    job->message = &message;
    job->now = now;
    WaitFor(Submit(job));
    if (job->givenId == 0)
        error = "the queue file " + path_ + " could not be written: " +
                (job->error.empty() ? "the 32-bit ids are used up" : job->error);
    return job->givenId;
}

std::uint32_t QueueStore::AppendText(const QueuedMessage& message, const std::string& head, int fd,
                                     std::int64_t bodyOffset, std::int64_t bodyLength, std::time_t now,
                                     std::string& error)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Append;
    job->message = &message;
    job->head = &head;
    job->fd = fd;
    job->bodyOffset = bodyOffset;
    job->bodyLength = bodyLength;
    job->now = now;
    WaitFor(Submit(job));
    if (job->givenId == 0)
        error = "the queue file " + path_ + " could not be written: " +
                (job->error.empty() ? "the 32-bit ids are used up" : job->error);
    return job->givenId;
}

std::uint64_t QueueStore::RecordAttempt(const QueuedMessage& message, std::int32_t status, const std::string& response)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Attempt;
    job->id = message.GetId();
    job->status = status;
    job->firstAttempt = message.GetFirstAttempt();
    job->lastAttempt = message.GetLastAttempt();
    job->response = response;
    job->pending = message.pendingRecipients;
    job->accepted = message.acceptedRecipients;
    return Submit(std::move(job));
}

std::uint64_t QueueStore::RecordFinished(const QueuedMessage& message, MessageOutcome outcome,
                                         const std::string& response, std::time_t now, bool attempted)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Finish;
    job->id = message.GetId();
    job->outcome = outcome;
    job->status = outcome == MessageOutcome::Delivered ? kStatusDelivered : kStatusFailed;
    job->firstAttempt = message.GetFirstAttempt();
    job->lastAttempt = message.GetLastAttempt();
    job->now = now;
    job->attempted = attempted;
    job->response = response;
    return Submit(std::move(job));
}

bool QueueStore::Sync()
{
    std::uint64_t upTo = 0;
    {
        std::lock_guard lock(jobsMutex_);
        upTo = submitted_;
    }
    WaitFor(upTo);
    std::lock_guard lock(jobsMutex_);
    return !std::exchange(failedSinceSync_, false);
}

bool QueueStore::Remove(std::uint32_t id, std::time_t now)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Remove;
    job->id = id;
    job->outcome = MessageOutcome::Removed;
    job->status = kStatusFailed;
    job->now = now;
    job->response = kRemovedResponse;
    WaitFor(Submit(job));
    return job->ok && job->givenId == id;
}

void QueueStore::PurgeFinished(std::time_t now)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Purge;
    job->now = now;
    Submit(std::move(job));
}

bool QueueStore::TryHoldDelivery()
{
    if (!holdsDelivery_)
        holdsDelivery_ = flock(lockFd_, LOCK_EX | LOCK_NB) == 0;
    return holdsDelivery_;
}

void QueueStore::ReleaseDelivery()
{
    if (holdsDelivery_)
        flock(lockFd_, LOCK_UN);
    holdsDelivery_ = false;
}

bool QueueStore::HoldsDelivery() const
{
    return holdsDelivery_;
}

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
                    " attachments, prebuilt, pending, accepted, spooled, attempts FROM waiting WHERE id > ? ORDER BY id");
        if (lastId && select && BindNumber(select.get(), 1, after)) {
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
                if (auto message = ReadWaitingMessage(select.get()))
                    loaded.push_back(std::move(*message));
            }
            ok = step == SQLITE_DONE && *lastId >= 0 && *lastId <= std::int64_t{UINT32_MAX};
            if (!ok && step == SQLITE_DONE)
                NoteDamagedRow(0, "the counter's last_id " + std::to_string(*lastId) + " is out of range");
            highest = ok ? static_cast<std::uint32_t>(*lastId) : 0;
        }
    }
    Execute(reader_, "COMMIT");
    return ok;
}

std::optional<LoadedMessage> QueueStore::ReadWaitingMessage(sqlite3_stmt* statement)
{
    // Columns: id, status, first_attempt, last_attempt, to_text, sender, extra,
    // subject, body, cc, bcc, attachments, prebuilt, pending, accepted, and
    // spooled and attempts, read only to be checked.
    RowReader row(statement);
    auto message = std::make_unique<QueuedMessage>();
    message->SetId(row.Id(0, "id"));
    const std::int32_t status = row.Status(1, "status");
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
    row.Time(15, "spooled");
    row.Count(16, "attempts");
    if (row.Damaged()) {
        NoteDamagedRow(static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0)), row.Damage());
        return std::nullopt;
    }
    return LoadedMessage{std::move(message), status};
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
    MessageState state;
    const Statement waiting = Prepare(reader_, (std::string(kWaitingStateSql) + " WHERE id = ?").c_str());
    if (waiting && BindNumber(waiting.get(), 1, id)) {
        if (sqlite3_step(waiting.get()) == SQLITE_ROW) {
            FillFromWaitingRow(waiting.get(), state);
            return state;
        }
    }
    const Statement finished = Prepare(reader_, (std::string(kFinishedStateSql) + " WHERE id = ?").c_str());
    if (finished && BindNumber(finished.get(), 1, id)) {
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
