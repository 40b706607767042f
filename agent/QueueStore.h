// The spool queue's journal on disk: every waiting message, the last id ever
// given, and the outcome of finished messages for a week. The agent's
// in-memory queue stays the working set; this store is what survives a stop,
// a crash or a kill.
//
// Invariants:
//  - every write goes through one committer thread, which takes all records
//    handed in meanwhile into one IMMEDIATE transaction and one fsync (group
//    commit), so many spooling threads and the outcomes of every delivery
//    thread share each trip to the disk; a group of appends is one record,
//    written whole or not at all;
//  - ids are given inside that transaction from the stored counter, so they
//    rise in commit order across every process on the file and are never
//    given twice;
//  - a message leaves the waiting table only in the transaction that records
//    its outcome;
//  - only the process that holds the delivery lock (an flock on a file beside
//    the store, gone with its holder however it ends) delivers, so no two
//    processes deliver one message at the same time.
//
// Its units: QueueStore.cpp opens the file (checks, schema) and holds the
// delivery lock; QueueCommitter.cpp is the committer; QueueReads.cpp reads.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MessageQueueInterface.h"
#include "QueuedMessage.h"
#include "SpooledMessage.h"
#include "StoreFiles.h"

namespace mailagent {

// Kept this long after their outcome, so GetStatus still answers for them.
inline constexpr std::time_t kFinishedKeptSeconds = 7 * 24 * 3600;

inline constexpr const char* kQueueFileName = "queue.db";

// $XDG_STATE_HOME/mailagent when that variable is an absolute path, else
// ~/.local/state/mailagent; nullopt when no home can be found.
std::optional<store::StoreFolder> QueueFolder();

// A waiting message as loaded for delivery: it reads waiting, whatever an
// earlier version stored with it.
struct LoadedMessage {
    std::unique_ptr<SpooledMessage> message;  // id and attempt times set
};

class QueueStore {
public:
    // Opens the queue file in `folder`, making the folder (0700) and the file
    // (0600) when missing. Null with `fault` saying which kind of failure and
    // `error` saying why and what to do when the folder or file is not the
    // user's own, the file is damaged or another program's, it is locked past
    // the wait, or it cannot be made or written; the file is then left as it
    // was. `fault` is QueueFault::None when a store is given.
    static std::unique_ptr<QueueStore> Open(const std::optional<store::StoreFolder>& folder, QueueFault& fault,
                                            std::string& error);
    ~QueueStore();

    QueueStore(const QueueStore&) = delete;
    QueueStore& operator=(const QueueStore&) = delete;

    const std::string& Path() const { return path_; }

    // Keeps `message` with its `header` (none for a prebuilt one) and the
    // `notices` it was spooled under durably (fsync'd) and returns its new id; 0 with
    // `error` naming the cause (disk full, read-only, locked past the limit)
    // when it could not be written, and then nothing is kept.
    std::uint32_t Append(const QueuedMessage& message, const FixedHeader& header, std::time_t now,
                         std::string& error, const NoticeRequest& notices = {});
    // As Append, with the text made of `head` and then `bodyLength` octets
    // of `fd` from `bodyOffset`, copied a piece at a time inside the
    // transaction; message.prebuilt is not read.
    std::uint32_t AppendText(const QueuedMessage& message, const std::string& head, int fd, std::int64_t bodyOffset,
                             std::int64_t bodyLength, std::time_t now, std::string& error,
                             const NoticeRequest& notices = {});

    // Keeps the prebuilt `notice` about the waiting message `about` as
    // Append does, and in the same commit `about`'s notice notes, which say
    // the notice went.
    std::uint32_t AppendNotice(const QueuedMessage& notice, const SpooledMessage& about, std::time_t now,
                               std::string& error);

    // One message of a group: what Append takes, and the id it was given.
    struct GroupEntry {
        const QueuedMessage* message = nullptr;
        FixedHeader header;
        NoticeRequest notices;
        std::uint32_t id = 0;
    };
    // Keeps every message of `group` in one transaction and one fsync, or
    // none: true with each entry's id set, rising in the order of `group`;
    // false with every id 0 and `error` naming the cause.
    bool AppendGroup(std::vector<GroupEntry>& group, std::time_t now, std::string& error);

    // Outcomes, recorded in the background: the caller goes on at once with
    // the record's sequence number, for WaitCommitted; Sync waits for all.
    // A failed attempt keeps the message waiting, and its status reads so.
    std::uint64_t RecordAttempt(const SpooledMessage& message, const std::string& response);
    // Moves the message to the finished table (delivered, expired, refused);
    // `attempted` when an attempt ended it, so the count takes it in.
    std::uint64_t RecordFinished(const QueuedMessage& message, MessageOutcome outcome, const std::string& response,
                                 std::time_t now, bool attempted);
    // True once every record handed in before the call is on disk; false
    // when one of them could not be written.
    bool Sync();
    void WaitCommitted(std::uint64_t sequence) { WaitFor(sequence); }
    // Told, on the committer's thread, of each outcome record that could not
    // be written, with the cause: no caller waits for those to say so.
    // `finished`: the record would have taken the message out of the queue.
    using UnrecordedReport = std::function<void(std::uint32_t id, bool finished, const std::string& cause)>;
    void OnUnrecorded(UnrecordedReport report);

    // Drops a waiting message on purpose; false when it was not waiting.
    bool Remove(std::uint32_t id, std::time_t now);
    // Forgets finished messages older than the week.
    void PurgeFinished(std::time_t now);

    // The delivery lock: true when this store holds it (now or already).
    bool TryHoldDelivery();
    void ReleaseDelivery();
    bool HoldsDelivery() const;

    // Waiting messages with ids above `after`, oldest first; `highest`
    // receives the last id given so far, the next `after`.
    // A row with a value out of range is left out, kept, and noted once.
    bool LoadWaiting(std::uint32_t after, std::vector<LoadedMessage>& loaded, std::uint32_t& highest);
    // The damaged rows LoadWaiting left out since the last call (id 0: the counter).
    struct DamageNote {
        std::uint32_t id;
        std::string damage;
    };
    std::vector<DamageNote> TakeDamageNotes();
    bool IsWaiting(std::uint32_t id);
    std::optional<MessageState> State(std::uint32_t id);
    std::vector<MessageState> States(const std::vector<std::uint32_t>& ids);
    std::vector<MessageState> AllWaiting();
    std::size_t CountWaiting();

private:
    // Under the delivery lock: writes this process's id into its file.
    void NoteHolder();
    struct Job;
    struct WriterStatements;
    struct ReaderStatements;

    QueueStore(std::string path, sqlite3* writer, sqlite3* reader, int lockFd);
    void CommitLoop();
    // Writes the batch in one transaction, or record by record when that fails.
    void RunBatch(std::vector<std::shared_ptr<Job>>& batch);
    // One transaction for `jobs`; false, with each job's error set, when it
    // was rolled back.
    bool WriteTransaction(const std::vector<std::shared_ptr<Job>>& jobs);
    // One record of each kind; `next` is the last id given so far.
    bool WriteJob(Job& job, std::int64_t& next);
    bool WriteAppend(Job& job, std::int64_t& next);
    bool WriteGroup(Job& job, std::int64_t& next);
    // The row of `message` under `id`; its text from `job` when streamed.
    bool InsertWaiting(const Job& job, const QueuedMessage& message, const FixedHeader& header,
                       const NoticeRequest& notices, std::int64_t id);
    bool WriteNoticeGuard(const Job& job);
    bool WriteStreamedText(const Job& job, std::int64_t id);
    bool WriteAttempt(const Job& job);
    bool WriteFinish(Job& job);  // Finish and Remove
    bool KeepAttemptTimes(const Job& job, sqlite3_stmt* move);
    bool WritePurge(const Job& job);
    bool WriteCounter(std::int64_t lastId);
    void ReportUnrecorded(const std::vector<std::shared_ptr<Job>>& batch, std::unique_lock<std::mutex>& lock);
    // Touches the lock file after a commit, so that other processes watching
    // the queue (StoreWatch) read what it holds now.
    void TellCommitted();
    std::uint64_t Submit(std::shared_ptr<Job> job);
    // The id an append was given once committed; 0 with `error` said.
    std::uint32_t AwaitAppend(const std::shared_ptr<Job>& job, std::string& error);
    void WaitFor(std::uint64_t sequence);
    std::optional<MessageState> ReadState(std::uint32_t id);
    std::optional<LoadedMessage> ReadWaitingMessage(sqlite3_stmt* statement);
    void NoteDamagedRow(std::uint32_t id, const std::string& damage);

    const std::string path_;
    sqlite3* const writer_;  // the committer's alone
    sqlite3* const reader_;  // guarded by readerMutex_
    const int lockFd_;
    std::unique_ptr<WriterStatements> cached_;  // the committer's
    std::atomic<bool> holdsDelivery_{false};

    std::mutex readerMutex_;
    std::unique_ptr<ReaderStatements> reading_;  // guarded by readerMutex_
    std::vector<DamageNote> damageNotes_;          // guarded by readerMutex_
    std::set<std::uint32_t> reportedDamage_;       // guarded by readerMutex_

    std::mutex jobsMutex_;
    std::condition_variable jobsReady_;
    std::condition_variable jobsDone_;
    std::deque<std::shared_ptr<Job>> jobs_;
    UnrecordedReport unrecorded_;
    std::uint64_t submitted_ = 0;
    std::uint64_t committed_ = 0;
    bool failedSinceSync_ = false;
    bool stopping_ = false;
    std::thread committer_;
};

}  // namespace mailagent
