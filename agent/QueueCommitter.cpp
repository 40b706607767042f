// The queue store's committer: the one thread that writes. Records handed in
// meanwhile go into one IMMEDIATE transaction and one fsync; a batch that
// cannot be written is written record by record, so that one bad record
// fails alone. One function writes each kind of record.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "QueueRows.h"
#include "QueueWalFile.h"
#include "mailagent.h"

namespace mailagent {
namespace {

using namespace queue_rows;

// One transaction takes at most this many records, so one huge batch cannot
// hold the write lock for long.
constexpr std::size_t kMaxBatch = 512;
constexpr const char* kRemovedResponse = "removed from the queue on request";
// A streamed body is copied in pieces of this size, so the memory its spooling takes does not grow
// with the body.
constexpr std::size_t kPieceOctets = 64 * 1024;

// Reads exactly `size` octets at `offset`; false at an error or an early end.
bool ReadExactly(int fd, char* into, std::size_t size, std::int64_t offset)
{
    while (size > 0) {
        // pread leaves the descriptor's own position alone. 0 means the file ended before `size`
        // octets, which fails the spool rather than leave zeroes at the end of the stored text.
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

// A job whose transaction was rolled back was given no id.
template <typename Jobs>
void Settle(const Jobs& jobs, bool ok)
{
    for (const auto& job : jobs) {
        job->ok = ok;
        if (ok)
            continue;
        // WriteAppend and WriteGroup fill ids in as they go, before COMMIT, so a failure can leave
        // numbers here that name no row.
        job->givenId = 0;
        if (job->group != nullptr)
            for (QueueStore::GroupEntry& entry : *job->group)
                entry.id = 0;
    }
}

// How much of a batch's kMaxBatch records a job takes.
template <typename JobPointer>
std::size_t Weight(const JobPointer& job)
{
    return job->group != nullptr ? std::max<std::size_t>(1, job->group->size()) : 1;
}

}  // namespace

QueueStore::QueueStore(std::string path, sqlite3* writer, sqlite3* reader, int lockFd)
    : path_(std::move(path)), writer_(writer), reader_(reader), lockFd_(lockFd),
      cached_(std::make_unique<WriterStatements>()), reading_(std::make_unique<ReaderStatements>())
{
    // Started in the body, when all members are initialised, since CommitLoop uses them at once.
    committer_ = std::thread(&QueueStore::CommitLoop, this);
}

QueueStore::~QueueStore()
{
    {
        std::lock_guard lock(jobsMutex_);
        stopping_ = true;
    }
    jobsReady_.notify_all();
    // The committer empties the queue before it ends, so records submitted earlier still get their
    // turn. No other thread may use the store from here on.
    committer_.join();
    // SQLite refuses to close a connection that still has prepared statements, so the cached ones
    // go before either close.
    cached_.reset();
    reading_.reset();
    sqlite3_close(reader_);
    queue_wal::FoldLongWal(writer_, path_);
    sqlite3_close(writer_);
    close(lockFd_);  // lets go of the delivery lock too
}

std::uint64_t QueueStore::Submit(std::shared_ptr<Job> job)
{
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(jobsMutex_);
        // Number and place in the queue are given under one lock, so the queue's order is the
        // order of the numbers; `committed_` relies on that.
        sequence = job->sequence = ++submitted_;
        jobs_.push_back(std::move(job));
    }
    jobsReady_.notify_one();
    return sequence;
}

void QueueStore::WaitFor(std::uint64_t sequence)
{
    std::unique_lock lock(jobsMutex_);
    // This waits for the job to be settled, not for success: a failed job wakes its caller too,
    // who then looks at `ok` or `givenId`.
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
        std::size_t weight = 0;
        // The first job is taken whatever its weight, or a group above kMaxBatch would never go.
        // Jobs of weight 1, 600 and 1 go in three batches: 1 + 600 exceeds 512, so 600 goes alone,
        // and 600 + 1 exceeds it again.
        while (!jobs_.empty() && (batch.empty() || weight + Weight(jobs_.front()) <= kMaxBatch)) {
            weight += Weight(jobs_.front());
            batch.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        // Submit must not wait for the disk, so the lock is free while the transaction runs.
        lock.unlock();
        RunBatch(batch);
        lock.lock();
        const bool anyFailed = std::any_of(batch.begin(), batch.end(), [](const auto& job) { return !job->ok; });
        failedSinceSync_ = failedSinceSync_ || anyFailed;
        // The last number covers the whole batch, as numbers rise along the queue. The failure
        // flag above is set under the same lock, so a Sync woken by this number sees it.
        committed_ = batch.back()->sequence;
        jobsDone_.notify_all();
        if (anyFailed)
            ReportUnrecorded(batch, lock);
        // Outside the lock, so that the waiters just woken find it free.
        lock.unlock();
        TellCommitted();
        lock.lock();
    }
}

void QueueStore::OnUnrecorded(UnrecordedReport report)
{
    std::lock_guard lock(jobsMutex_);
    // A batch being reported at this moment still uses the earlier report, of which it holds a
    // copy.
    unrecorded_ = std::move(report);
}

void QueueStore::ReportUnrecorded(const std::vector<std::shared_ptr<Job>>& batch, std::unique_lock<std::mutex>& lock)
{
    // Copied under the lock and called without it, so a report may hand in new records. It runs on
    // the committer's thread and must not wait for one of them: nobody would be left to write it.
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

bool QueueStore::WriteAppend(Job& job, std::int64_t& next)
{
    // Ids are 32 bits and never reused: once spent, nothing more is taken.
    if (next >= std::int64_t{UINT32_MAX} || !InsertWaiting(job, *job.message, job.header, job.notices, next + 1) ||
        !WriteNoticeGuard(job))
        return false;
    // With `next` at 7 the row is written as 8, and then both givenId and `next` become 8. The
    // last id given is 4294967295; `next` then stops every further append.
    job.givenId = static_cast<std::uint32_t>(++next);
    return true;
}

// A failure part way leaves rows of the group in the transaction, which is
// then rolled back whole.
bool QueueStore::WriteGroup(Job& job, std::int64_t& next)
{
    for (GroupEntry& entry : *job.group) {
        if (next >= std::int64_t{UINT32_MAX} || !InsertWaiting(job, *entry.message, entry.header, entry.notices, next + 1))
            return false;
        // The caller waits in AppendGroup until the batch is settled, which is what allows this
        // thread to write to its entries.
        entry.id = static_cast<std::uint32_t>(++next);
    }
    return true;
}

bool QueueStore::InsertWaiting(const Job& job, const QueuedMessage& m, const FixedHeader& header,
                               const NoticeRequest& notices, std::int64_t id)
{
    sqlite3_stmt* const insert =
        Reuse(writer_, cached_->insert,
              "INSERT INTO waiting (id, status, spooled, to_text, sender, extra, subject, body, cc, bcc,"
              " attachments, prebuilt, header, notices) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (insert == nullptr)
        return false;
    // A set `head` marks a message whose body is still in a file. The row is then inserted with a
    // zeroed blob of the final length, head plus body, since an open blob can be written in place
    // but cannot grow.
    const bool streamed = job.head != nullptr;
    const std::int64_t textSize = streamed ? static_cast<std::int64_t>(job.head->size()) + job.bodyLength : 0;
    const bool bound =
        BindNumber(insert, 1, id) && BindNumber(insert, 2, kStatusWaiting) && BindNumber(insert, 3, job.now) &&
        BindBytes(insert, 4, m.to) && BindBytes(insert, 5, m.sender) && BindBytes(insert, 6, m.extra) &&
        BindBytes(insert, 7, m.subject) && BindBytes(insert, 8, m.body) && BindBytes(insert, 9, EncodeList(m.cc)) &&
        BindBytes(insert, 10, EncodeList(m.bcc)) && BindBytes(insert, 11, EncodeList(m.attachments)) &&
        (streamed ? sqlite3_bind_zeroblob64(insert, 12, static_cast<sqlite3_uint64>(textSize)) == SQLITE_OK
                  : BindBytes(insert, 12, m.prebuilt)) &&
        BindHeader(insert, 13, header) && BindNotices(insert, 14, notices);
    if (!bound || sqlite3_step(insert) != SQLITE_DONE)
        return false;
    return !streamed || WriteStreamedText(job, id);
}

// The notice and the mark on its message that it went are one commit, so
// that neither a lost notice nor a second one can follow a crash.
bool QueueStore::WriteNoticeGuard(const Job& job)
{
    // Ids start at 1, so 0 marks an append that is no notice. If the message has left `waiting`,
    // the update matches no row and the notice is stored all the same.
    if (job.noticeFor == 0)
        return true;
    sqlite3_stmt* const update = Reuse(writer_, cached_->guard, "UPDATE waiting SET notes = ? WHERE id = ?");
    return update != nullptr && BindBytes(update, 1, job.notes) && BindNumber(update, 2, job.noticeFor) &&
           sqlite3_step(update) == SQLITE_DONE;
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
        // A head of 300 and a body of 100000 octets make two pieces: 65536 at blob offset 300,
        // then 34464 at 65836, ending at 100300.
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

bool QueueStore::WriteAttempt(const Job& job)
{
    // `attempts` is raised in the row itself, so the job carries no count. `notes` is replaced by
    // the text encoded when the attempt was recorded.
    sqlite3_stmt* const update =
        Reuse(writer_, cached_->attempt,
              "UPDATE waiting SET status = ?, first_attempt = ?, last_attempt = ?,"
              " attempts = attempts + 1, last_response = ?, pending = ?, accepted = ?,"
              " header = coalesce(header, ?), notes = ? WHERE id = ?");
    if (update == nullptr)
        return false;
    // NULL: every recipient still, as before the first attempt. A row of an
    // earlier version keeps the header its first attempt here gave it; a
    // header once kept is never replaced.
    return BindNumber(update, 1, job.status) && BindNumber(update, 2, job.firstAttempt) &&
           BindNumber(update, 3, job.lastAttempt) && BindBytes(update, 4, job.response) &&
           (job.pending.empty() ? sqlite3_bind_null(update, 5) == SQLITE_OK
                                : BindBytes(update, 5, EncodeList(job.pending))) &&
           BindNumber(update, 6, job.accepted) && BindHeader(update, 7, job.header) &&
           BindBytes(update, 8, job.notes) && BindNumber(update, 9, job.id) && sqlite3_step(update) == SQLITE_DONE;
}

// A removal keeps the attempt times the row already has.
bool QueueStore::KeepAttemptTimes(const Job& job, sqlite3_stmt* move)
{
    // Remove is given only an id, so the row is the source of the times: parameters 2 and 3 of
    // `move`, bound already, are bound anew from it. With no such row they stay as they are, and
    // `move` then selects nothing.
    sqlite3_stmt* const times =
        Reuse(writer_, cached_->times, "SELECT first_attempt, last_attempt FROM waiting WHERE id = ?");
    if (times == nullptr || !BindNumber(times, 1, job.id))
        return false;
    bool ok = true;
    if (sqlite3_step(times) == SQLITE_ROW)
        ok = BindNumber(move, 2, sqlite3_column_int64(times, 0)) && BindNumber(move, 3, sqlite3_column_int64(times, 1));
    // Ends the read before the row is moved and deleted.
    sqlite3_reset(times);
    return ok;
}

bool QueueStore::WriteFinish(Job& job)
{
    // The row is copied from `waiting` by SQL, so the job need not carry the spool time,
    // recipients or subject. `attempts + ?` adds 1 for an end reached by an attempt and 0 for one
    // without.
    sqlite3_stmt* const move =
        Reuse(writer_, cached_->move,
              "INSERT OR REPLACE INTO finished (id, status, spooled, first_attempt, last_attempt, finished,"
              " attempts, last_response, to_text, subject, outcome)"
              " SELECT id, ?, spooled, ?, ?, ?, attempts + ?, ?, to_text, subject, ? FROM waiting WHERE id = ?");
    sqlite3_stmt* const drop = Reuse(writer_, cached_->drop, "DELETE FROM waiting WHERE id = ?");
    if (move == nullptr || drop == nullptr)
        return false;
    // KeepAttemptTimes comes last in the chain because it overrides bindings made before it.
    const bool bound =
        BindNumber(move, 1, job.status) && BindNumber(move, 2, job.firstAttempt) &&
        BindNumber(move, 3, job.lastAttempt) && BindNumber(move, 4, job.now) &&
        BindNumber(move, 5, job.attempted ? 1 : 0) && BindBytes(move, 6, job.response) &&
        BindNumber(move, 7, static_cast<std::int64_t>(job.outcome)) && BindNumber(move, 8, job.id) &&
        BindNumber(drop, 1, job.id) && (job.kind != Job::Kind::Remove || KeepAttemptTimes(job, move));
    // The order matters: `move` reads the row that `drop` deletes, and sqlite3_changes below
    // counts the rows of the last statement, the delete.
    const bool ok = bound && sqlite3_step(move) == SQLITE_DONE && sqlite3_step(drop) == SQLITE_DONE;
    // Nothing dropped: the message was not waiting.
    job.givenId = ok && sqlite3_changes(writer_) > 0 ? job.id : 0;
    return ok;
}

bool QueueStore::WritePurge(const Job& job)
{
    sqlite3_stmt* const purge = Reuse(writer_, cached_->purge, "DELETE FROM finished WHERE finished < ?");
    if (purge == nullptr)
        return false;
    // A row finished exactly kFinishedKeptSeconds ago stays; only older ones go.
    return BindNumber(purge, 1, job.now - kFinishedKeptSeconds) && sqlite3_step(purge) == SQLITE_DONE;
}

bool QueueStore::WriteJob(Job& job, std::int64_t& next)
{
    switch (job.kind) {
    case Job::Kind::Append:
        return WriteAppend(job, next);
    case Job::Kind::AppendGroup:
        return WriteGroup(job, next);
    case Job::Kind::Attempt:
        return WriteAttempt(job);
    case Job::Kind::Finish:
    case Job::Kind::Remove:
        return WriteFinish(job);
    case Job::Kind::Purge:
        return WritePurge(job);
    }
    return false;
}

bool QueueStore::WriteCounter(std::int64_t lastId)
{
    sqlite3_stmt* const counter = Reuse(writer_, cached_->counter, "UPDATE counter SET last_id = ?");
    if (counter == nullptr)
        return false;
    return BindNumber(counter, 1, lastId) && sqlite3_step(counter) == SQLITE_DONE;
}

bool QueueStore::WriteTransaction(const std::vector<std::shared_ptr<Job>>& jobs)
{
    // IMMEDIATE takes the write lock at once, so the counter read next cannot be changed by
    // another connection before COMMIT.
    if (!Execute(writer_, "BEGIN IMMEDIATE"))
        return false;
    const auto lastId = ReusedNumber(writer_, cached_->lastId, kLastIdSql);
    // A counter out of range would give ids that wrap or repeat.
    const bool counterInRange = lastId && *lastId >= 0 && *lastId <= std::int64_t{UINT32_MAX};
    bool ok = counterInRange;
    std::int64_t next = counterInRange ? *lastId : 0;
    for (const auto& job : jobs) {
        ok = ok && WriteJob(*job, next);
        if (!ok)
            break;
    }
    // `next` differs only when ids were given, so a batch of attempts, finishes or purges leaves
    // the counter alone. The counter moves in the same commit as the rows, so a crash cannot leave
    // it behind the ids in use.
    if (ok && next != *lastId)
        ok = WriteCounter(next);
    if (ok && Execute(writer_, "COMMIT"))
        return true;
    // Taken before ROLLBACK, which would replace the connection's last error.
    const std::string cause = lastId && !counterInRange ? "the counter's last_id " + std::to_string(*lastId) +
                                                             " is out of range; the queue file is damaged"
                                                       : CauseOf(writer_);
    Execute(writer_, "ROLLBACK");
    for (const auto& job : jobs)
        job->error = cause;
    return false;
}

void QueueStore::RunBatch(std::vector<std::shared_ptr<Job>>& batch)
{
    if (WriteTransaction(batch)) {
        Settle(batch, true);
        return;
    }
    if (batch.size() == 1) {
        Settle(batch, false);
        return;
    }
    // One record that cannot be written (a body too big for the disk) must
    // not take the others down with it.
    for (const auto& job : batch) {
        // Each job gets a transaction of its own, in queue order, and the counter is read anew;
        // ids half given in the failed batch are overwritten or set to 0.
        const std::vector<std::shared_ptr<Job>> single{job};
        Settle(single, WriteTransaction(single));
    }
}

std::uint32_t QueueStore::AwaitAppend(const std::shared_ptr<Job>& job, std::string& error)
{
    // Blocks until the batch is settled: the job points at the caller's message, and at its head
    // for AppendText, without copying them.
    WaitFor(Submit(job));
    if (job->givenId == 0)
        error = "the queue file " + path_ + " could not be written: " +
                (job->error.empty() ? "the 32-bit ids are used up" : job->error);
    return job->givenId;
}

std::uint32_t QueueStore::Append(const QueuedMessage& message, const FixedHeader& header, std::time_t now,
                                 std::string& error, const NoticeRequest& notices)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Append;
    job->message = &message;
    job->header = header;
    job->notices = notices;
    job->now = now;
    return AwaitAppend(job, error);
}

std::uint32_t QueueStore::AppendText(const QueuedMessage& message, const std::string& head, int fd,
                                     std::int64_t bodyOffset, std::int64_t bodyLength, std::time_t now,
                                     std::string& error, const NoticeRequest& notices)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Append;
    job->message = &message;
    job->notices = notices;
    // Setting `head` is what selects the streamed way in InsertWaiting. The descriptor is only
    // read and stays the caller's to close.
    job->head = &head;
    job->fd = fd;
    job->bodyOffset = bodyOffset;
    job->bodyLength = bodyLength;
    job->now = now;
    return AwaitAppend(job, error);
}

std::uint32_t QueueStore::AppendNotice(const QueuedMessage& notice, const SpooledMessage& about, std::time_t now,
                                       std::string& error)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Append;
    job->message = &notice;
    job->now = now;
    job->noticeFor = about.GetId();
    // Encoded as the notes stand now, so the caller must have marked the notice as sent in `about`
    // beforehand.
    job->notes = EncodeNotes(about.noticeNotes);
    return AwaitAppend(job, error);
}

bool QueueStore::AppendGroup(std::vector<GroupEntry>& group, std::time_t now, std::string& error)
{
    if (group.empty())
        return true;
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::AppendGroup;
    job->group = &group;
    job->now = now;
    WaitFor(Submit(job));
    if (job->ok)
        return true;
    error = "the queue file " + path_ + " could not be written: " +
            (job->error.empty() ? "the 32-bit ids are used up" : job->error);
    return false;
}

std::uint64_t QueueStore::RecordAttempt(const SpooledMessage& message, const std::string& response)
{
    // Nobody waits here, so the job takes values instead of pointers into `message`, which may
    // change or go before the write.
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Attempt;
    job->id = message.GetId();
    job->status = kStatusWaiting;
    job->firstAttempt = message.GetFirstAttempt();
    job->lastAttempt = message.GetLastAttempt();
    job->response = response;
    job->pending = message.pendingRecipients;
    job->accepted = message.acceptedRecipients;
    job->header = message.header;
    job->notes = EncodeNotes(message.noticeNotes);
    return Submit(std::move(job));
}

std::uint64_t QueueStore::RecordFinished(const QueuedMessage& message, MessageOutcome outcome,
                                         const std::string& response, std::time_t now, bool attempted)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Finish;
    job->id = message.GetId();
    job->outcome = outcome;
    // Any outcome but Delivered is stored with the failed status; `outcome` keeps the exact one.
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
        // Only records handed in before this point are waited for.
        upTo = submitted_;
    }
    WaitFor(upTo);
    std::lock_guard lock(jobsMutex_);
    // Reading the flag clears it, so each failure is told to one Sync. Failed purges and spools
    // count too, not only outcomes.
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
    // `ok` alone is not enough: a removal that finds no waiting row still commits and leaves
    // givenId 0.
    return job->ok && job->givenId == id;
}

void QueueStore::PurgeFinished(std::time_t now)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Purge;
    job->now = now;
    Submit(std::move(job));
}

}  // namespace mailagent
