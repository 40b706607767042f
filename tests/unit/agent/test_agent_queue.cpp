// The queue on disk: what a restart finds, ids that never repeat, a file
// that is not the agent's, and two agents sharing one queue.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"
#include "ScriptedSmtpServer.h"
#include "TestSupport.h"

namespace mailagent::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The 451 answers the second line the client sends, after the greeting and the first reply. A 4yz
// reply is a temporary failure, so the message stays queued for a retry instead of being given up.
ServerScript DeferringScript()
{
    return {Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n"),
            OnLine("451 4.3.0 Try again later\r\n"), OnLine("221 2.0.0 Bye\r\n")};
}

// Binary mode keeps the bytes exact, as the tests compare whole files before and after. A file
// that cannot be opened reads as an empty string.
std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class AgentQueue : public ::testing::Test {
protected:
    // Settings are written first, since Init has to find the port in them. The check on Init is an
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    AgentHandle StartAgent(std::uint16_t port, Clock& clock)
    {
        TempSettingsStore::Write(LoopbackSettings(port));
        AgentHandle agent = MakeAgent(&log_, clock);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    bool WaitForStatus(MailTransportAgent& agent, std::uint32_t id, std::int32_t wanted)
    {
        // Both must hold in the same poll: the status alone could be right while a thread is still
        // at work, and a clock moved then would not find it waiting.
        return WaitUntil([&] { return StatusOf(agent, id) == wanted && clock_.IsWaiting(); });
    }

    // The first attempt failed and the threads idle; the status may already
    // read 1 again, as a thread that took the message put it back to wait.
    bool WaitForFailedAttempt()
    {
        // The count runs over the whole log of the test, so this fits only the first failure;
        // after a second one it could not become true.
        return WaitUntil([&] { return log_.CountContaining("message failed") == 1 && clock_.IsWaiting(); });
    }

    std::filesystem::path QueuePath() const { return store_.StateDir() / "mailagent" / "queue.db"; }

    TempSettingsStore store_;
    CapturingLog log_;
    // Stands at kDefaultStart until a test calls Advance, so attempt times can be compared exactly
    // and no retry comes due by itself.
    MovableClock clock_;
};

TEST_F(AgentQueue, RestartKeepsWaitingMessagesWithTheirAttemptTimesAndIdsGoOn)
{
    ScriptedSmtpServer server({DeferringScript(), AcceptingScript(), AcceptingScript(), AcceptingScript()});
    {
        AgentHandle first = StartAgent(server.Port(), clock_);
        std::uint32_t id = 0;
        ASSERT_EQ(first->Spool(SmallMessage("Kept"), id), 0);
        ASSERT_EQ(id, 1u);
        ASSERT_TRUE(WaitForFailedAttempt());
    }
    EXPECT_EQ(log_.Entries().back(), (LogEntry{Status_Warning, KeptText(1)}));

    AgentHandle second = StartAgent(server.Port(), clock_);
    MessageState state;
    ASSERT_EQ(QueueOf(*second).GetState(1, state), 0);
    EXPECT_EQ(state.outcome, MessageOutcome::Waiting);
    EXPECT_EQ(state.status, kStatusWaiting) << "a failed attempt kept for its retry";
    EXPECT_EQ(state.attempts, 1u);
    EXPECT_EQ(state.firstAttempt, MovableClock::kDefaultStart);
    EXPECT_EQ(state.nextAttempt, MovableClock::kDefaultStart + kRetryWaitSeconds);
    EXPECT_EQ(state.subject, "Kept");
    EXPECT_EQ(state.pendingRecipients, std::vector<std::string>{"receiver@example.test"}) << "as the attempt left them";
    EXPECT_EQ(state.lastResponse, "451 4.3.0 Try again later");

    std::uint32_t id = 0;
    ASSERT_EQ(second->Spool(SmallMessage("New"), id), 0);
    EXPECT_EQ(id, 2u) << "ids go on after the last one given";
    // Moves far smaller than the kept one's minute.
    for (int pass = 0; pass < 25 && StatusOf(*second, id) != kStatusDelivered; ++pass) {
        ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
        clock_.Advance(kClockStep);
        WaitUntil([&] { return StatusOf(*second, id) == kStatusDelivered; }, milliseconds(100));
    }
    ASSERT_EQ(StatusOf(*second, id), kStatusDelivered);
    EXPECT_EQ(server.ConnectionsAccepted(), 2u) << "the kept message still waits out its minute";

    ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
    clock_.Advance(seconds(kRetryWaitSeconds + 1));
    // A thread that held the message while the clock moved put it back; a
    // later pass takes it.
    for (int pass = 0; pass < 25 && StatusOf(*second, 1) != kStatusDelivered; ++pass) {
        WaitUntil([&] { return StatusOf(*second, 1) == kStatusDelivered; }, milliseconds(100));
        ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
        clock_.Advance(kClockStep);
    }
    ASSERT_TRUE(WaitForStatus(*second, 1, kStatusDelivered));
    std::vector<MessageState> waiting;
    ASSERT_EQ(QueueOf(*second).ListWaiting(waiting), 0);
    EXPECT_TRUE(waiting.empty());
    second.reset();

    // A third run, with nothing left waiting: the finished ones still answer,
    // and the counter still goes on.
    AgentHandle third = StartAgent(server.Port(), clock_);
    EXPECT_EQ(StatusOf(*third, 1), kStatusDelivered);
    EXPECT_EQ(StatusOf(*third, 2), kStatusDelivered);
    ASSERT_EQ(QueueOf(*third).GetState(1, state), 0);
    EXPECT_EQ(state.outcome, MessageOutcome::Delivered);
    EXPECT_EQ(state.attempts, 2u);
    ASSERT_EQ(third->Spool(SmallMessage(), id), 0);
    EXPECT_EQ(id, 3u);
    std::int32_t untouched = 42;
    EXPECT_EQ(third->GetStatus(99, untouched), -1);
    EXPECT_EQ(untouched, 42);
}

TEST_F(AgentQueue, StatusOfAnEarlierRunIsAnsweredBeforeAnyInit)
{
    ScriptedSmtpServer server({AcceptingScript()});
    {
        AgentHandle first = StartAgent(server.Port(), clock_);
        std::uint32_t id = 0;
        ASSERT_EQ(first->Spool(SmallMessage(), id), 0);
        ASSERT_TRUE(WaitForStatus(*first, id, kStatusDelivered));
    }
    // Only made, without Init: GetStatus has to reach the queue file by itself. The id is 1
    // because the first run began with an empty queue.
    AgentHandle fresh = MakeAgent(&log_, clock_);
    EXPECT_EQ(StatusOf(*fresh, 1), kStatusDelivered);
}

// The WAL outlives a close (it is durable; the next start reads it), so a
// queue file moved aside, as the advice for a damaged one says, leaves its
// WAL behind: the file made next must not read it as its own.
TEST_F(AgentQueue, AQueueFileMovedAsideStartsAnEmptyQueueNotItsLeftoverJournal)
{
    ScriptedSmtpServer server({DeferringScript(), AcceptingScript()});
    {
        AgentHandle first = StartAgent(server.Port(), clock_);
        std::uint32_t id = 0;
        ASSERT_EQ(first->Spool(SmallMessage("Moved aside"), id), 0);
        ASSERT_TRUE(WaitForFailedAttempt());
    }
    std::filesystem::path wal = QueuePath();
    wal += "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal)) << "the case needs a WAL left beside the file";
    std::filesystem::path aside = QueuePath();
    aside += ".bad";
    std::filesystem::rename(QueuePath(), aside);

    AgentHandle second = StartAgent(server.Port(), clock_);
    std::vector<MessageState> waiting;
    ASSERT_EQ(QueueOf(*second).ListWaiting(waiting), 0);
    EXPECT_TRUE(waiting.empty()) << "nothing of the file moved aside";
    std::uint32_t id = 0;
    ASSERT_EQ(second->Spool(SmallMessage("New"), id), 0);
    EXPECT_EQ(id, 1u) << "a new queue counts from 1";
    ASSERT_TRUE(WaitForStatus(*second, id, kStatusDelivered));
    EXPECT_EQ(log_.CountContaining("damaged"), 0u);
}

// The WAL's folder entry is synced once and the WAL marked for it; a WAL
// that another program deleted is made again by the next start, which syncs
// and marks the new one. Nothing spooled is lost either way.
TEST_F(AgentQueue, AWalMadeAgainBetweenRunsIsMarkedAgainAndNothingSpooledIsLost)
{
    ScriptedSmtpServer server({DeferringScript(), DeferringScript(), DeferringScript()});
    std::filesystem::path wal = QueuePath();
    wal += "-wal";
    const auto marked = [&wal] {
        char value = 0;
        return lgetxattr(wal.c_str(), "user.mailagent.durable-entry", &value, 1) == 1;
    };
    const auto spoolOne = [&](const char* subject) {
        AgentHandle agent = StartAgent(server.Port(), clock_);
        std::uint32_t id = 0;
        ASSERT_EQ(agent->Spool(SmallMessage(subject), id), 0);
    };
    spoolOne("Before");
    if (!marked() && (errno == ENOTSUP || errno == EOPNOTSUPP))
        GTEST_SKIP() << "this file system keeps no extended attributes";
    EXPECT_TRUE(marked());

    // Another program's last connection folds the WAL in and deletes it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QueuePath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM waiting", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_FALSE(std::filesystem::exists(wal));

    spoolOne("After");
    EXPECT_TRUE(marked()) << "the WAL made again";
    AgentHandle last = StartAgent(server.Port(), clock_);
    std::vector<MessageState> waiting;
    ASSERT_EQ(QueueOf(*last).ListWaiting(waiting), 0);
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].subject, "Before");
    EXPECT_EQ(waiting[1].subject, "After");
}

// Every start reads the whole WAL, so a close folds one grown long into the
// queue file and empties it; one another connection is reading is left for
// a later close. Nothing spooled is lost either way.
TEST_F(AgentQueue, AWalGrownLongIsFoldedInAtCloseUnlessAnotherReaderIsInTheWay)
{
    constexpr int kMessages = 12;
    // Twelve of these make a WAL well past what a close leaves as it is.
    const std::string body = std::string(64 * 1024 - 2, 'x') + "\r\n";
    std::filesystem::path wal = QueuePath();
    wal += "-wal";
    const auto spoolLarge = [&](int count) {
        AgentHandle agent = StartAgent(1, clock_);  // refused: they stay waiting
        for (int n = 0; n < count; ++n) {
            QueuedMessage message = SmallMessage("Large " + std::to_string(n));
            message.body = body;
            std::uint32_t id = 0;
            ASSERT_EQ(agent->Spool(message, id), 0);
        }
    };
    spoolLarge(1);
    const auto smallWal = std::filesystem::file_size(wal);
    EXPECT_GT(smallWal, 0u) << "a short WAL is kept as it is";

    spoolLarge(kMessages);
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(QueuePath().c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM waiting", nullptr, nullptr, nullptr), SQLITE_OK);
    spoolLarge(kMessages);
    EXPECT_GT(std::filesystem::file_size(wal), 512u * 1024) << "left for a later close";
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    spoolLarge(0);
    EXPECT_EQ(std::filesystem::file_size(wal), 0u) << "the next close, with the other connection idle";
    sqlite3_close(reader);

    AgentHandle last = StartAgent(1, clock_);
    std::vector<MessageState> waiting;
    ASSERT_EQ(QueueOf(*last).ListWaiting(waiting), 0);
    ASSERT_EQ(waiting.size(), 1u + 2 * kMessages);
    EXPECT_EQ(waiting.back().subject, "Large " + std::to_string(kMessages - 1));
}

// Bytes that are no queue of ours: each is refused, logged with the way out,
// and left exactly as it was.
TEST_F(AgentQueue, AFileThatIsNotOurQueueIsLeftUntouched)
{
    // Returns a maker that runs the SQL on a new database file. It captures only the pointer, so
    // the text must outlive the maker, as string literals do.
    const auto database = [](const char* pragmas) {
        return [pragmas](const std::filesystem::path& path) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        };
    };
    // The content is captured by value, since callers pass temporaries. The unnamed stream closes
    // at the end of its statement, so the bytes are in the file before it is read back.
    const auto bytes = [](std::string content) {
        return [content](const std::filesystem::path& path) {
            std::ofstream(path, std::ios::binary) << content;
        };
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* said;
        QueueFault fault;
    };
    // The explicit length keeps the closing NUL, which a plain C string would lose. With 16 bytes
    // of valid SQLite signature and 4080 random ones the file is 4096 bytes long, and only what
    // follows the signature shows the damage.
    std::string damagedHeader("SQLite format 3\0", 16);
    damagedHeader += RandomBytes(4080, 7);
    // The last case differs from the two before it: its application_id is accepted as the queue's,
    // and user_version alone makes it foreign.
    const Case cases[] = {
        {"text", bytes("queue: 1 message\n" + std::string(4000, 'x')), "damaged or not a database",
         QueueFault::Damaged},
        {"random bytes", bytes(RandomBytes(8192, 11)), "damaged or not a database", QueueFault::Damaged},
        {"damaged database", bytes(damagedHeader), "damaged or not a database", QueueFault::Damaged},
        {"settings store", database("CREATE TABLE settings (name TEXT); PRAGMA application_id = 1296124236;"),
         "another program's database", QueueFault::Foreign},
        {"other program", database("CREATE TABLE t (x); PRAGMA application_id = 7;"), "another program's database",
         QueueFault::Foreign},
        {"later version", database("CREATE TABLE t (x); PRAGMA application_id = 1296124241; PRAGMA user_version = 9;"),
         "of another version", QueueFault::Foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(store_.StateDir() / "mailagent");
        std::filesystem::create_directories(store_.StateDir() / "mailagent");
        // Without this a loose umask could leave the folder writable by others, and the agent
        // would refuse the folder before it looked at the file.
        std::filesystem::permissions(store_.StateDir() / "mailagent", std::filesystem::perms::owner_all);
        c.make(QueuePath());
        const std::string before = ReadAll(QueuePath());

        // A log for each case, so that the first entry checked below belongs to this case and not
        // to an earlier one.
        CapturingLog log;
        TempSettingsStore::Write(LoopbackSettings(1));
        AgentHandle agent = MakeAgent(&log, clock_);
        EXPECT_EQ(agent->Init(), -1);
        EXPECT_EQ(agent->IsReady(), -1);
        std::uint32_t id = 0;
        EXPECT_EQ(agent->Spool(SmallMessage(), id), -1);
        std::string problem;
        // The fault is the return value and its explanation the out parameter. Both are available
        // although Init failed.
        EXPECT_EQ(QueueOf(*agent).QueueProblem(problem), static_cast<std::int32_t>(c.fault));
        EXPECT_FALSE(QueueFaultPasses(c.fault));
        EXPECT_NE(problem.find(c.said), std::string::npos) << problem;
        EXPECT_EQ(agent->Init(), -1) << "a lasting fault stays";
        // Ended before the file is read again, so the comparison also covers what closing the
        // agent might write.
        agent.reset();

        EXPECT_EQ(ReadAll(QueuePath()), before);
        const auto entries = log.Entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front().severity, Status_Fatal);
        EXPECT_NE(entries.front().text.find(QueuePath().string()), std::string::npos) << entries.front().text;
        EXPECT_NE(entries.front().text.find("Move it aside"), std::string::npos) << entries.front().text;
    }
}

// An outcome the disk did not take is told, not lost in the background,
// and the message it would have finished is still in the queue file.
TEST_F(AgentQueue, AnOutcomeThatCannotBeWrittenIsLoggedAndTheMessageStaysQueued)
{
    ServerScript slow = AcceptingScript();
    // Time enough to lock the file between the Spool and the outcome.
    slow.front().delay = milliseconds(300);
    ScriptedSmtpServer server({slow, AcceptingScript()});
    AgentHandle agent = StartAgent(server.Port(), clock_);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Unrecorded"), id), 0);
    // Another program holds the write lock past the queue's wait.
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(QueuePath().c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    const std::string told = "could not record the attempt on message id " + std::to_string(id) + " in its queue: ";
    EXPECT_TRUE(WaitUntil([&] { return log_.CountContaining(told) == 1; }, seconds(20)));
    sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
    for (const LogEntry& entry : log_.Entries()) {
        if (entry.text.find(told) == std::string::npos)
            continue;
        EXPECT_EQ(entry.severity, Status_Error);
        EXPECT_NE(entry.text.find("may be sent again after a restart"), std::string::npos) << entry.text;
    }
    agent.reset();

    // Still queued: the next start takes it at once.
    AgentHandle again = StartAgent(server.Port(), clock_);
    MessageState state;
    ASSERT_TRUE(WaitUntil([&] {
        return QueueOf(*again).GetState(id, state) == 0 && state.outcome == MessageOutcome::Delivered;
    }));
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
}

TEST_F(AgentQueue, AQueueFolderOthersMayChangeIsRefused)
{
    const auto folder = store_.StateDir() / "mailagent";
    std::filesystem::create_directories(folder);
    // Set with chmod because the mode of a newly created folder is cut down by the umask.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    TempSettingsStore::Write(LoopbackSettings(1));
    AgentHandle agent = MakeAgent(&log_, clock_);
    EXPECT_EQ(agent->Init(), -1);
    EXPECT_EQ(log_.CountContaining("is not private to you"), 1u);
    std::string problem;
    EXPECT_EQ(QueueOf(*agent).QueueProblem(problem), static_cast<std::int32_t>(QueueFault::NotPrivate));
    EXPECT_NE(problem.find("chmod go-w"), std::string::npos) << problem;
    EXPECT_FALSE(std::filesystem::exists(QueuePath())) << "nothing is made in a folder others may change";
}

// Another program holds the queue's write lock past the wait: the queue is
// busy, not damaged, its file stays as it was, and once the lock is gone the
// same agent starts.
TEST_F(AgentQueue, AQueueLockedPastTheWaitIsBusyUntilTheLockIsGone)
{
    StartAgent(1, clock_).reset();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(QueuePath().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Read while the holder is open: its own close folds the WAL into the file.
    std::filesystem::path wal = QueuePath();
    wal += "-wal";
    const std::string before = ReadAll(QueuePath()) + ReadAll(wal);

    AgentHandle agent = MakeAgent(&log_, clock_);
    EXPECT_EQ(agent->Init(), -1);
    std::string problem;
    EXPECT_EQ(QueueOf(*agent).QueueProblem(problem), static_cast<std::int32_t>(QueueFault::Busy));
    EXPECT_NE(problem.find("locked"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("Move it aside"), std::string::npos) << "a busy queue is intact: " << problem;
    EXPECT_EQ(ReadAll(QueuePath()) + ReadAll(wal), before);

    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(agent->Init(), 0) << "a fault that passes is not kept";
    EXPECT_EQ(QueueOf(*agent).QueueProblem(problem), static_cast<std::int32_t>(QueueFault::None));
}

TEST_F(AgentQueue, MadePrivateWhateverTheUmask)
{
    // With no umask every requested mode bit takes effect, so the modes checked below come from
    // the agent alone. The umask belongs to the whole process and is put back as soon as the files
    // exist.
    const mode_t previous = umask(0);
    AgentHandle agent = StartAgent(1, clock_);
    umask(previous);
    struct stat info {};
    ASSERT_EQ(stat((store_.StateDir() / "mailagent").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(QueuePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// One agent holds the delivery; the other only spools. Its message is
// delivered by the holder, and once the holder ends the other takes over.
TEST_F(AgentQueue, TwoAgentsOnOneQueueDeliverEachMessageOnce)
{
    ScriptedSmtpServer server({AcceptingScript(), AcceptingScript()});
    AgentHandle holder = StartAgent(server.Port(), SystemClock::Instance());
    AgentHandle other = StartAgent(server.Port(), SystemClock::Instance());

    std::uint32_t id = 0;
    ASSERT_EQ(other->Spool(SmallMessage("From the other"), id), 0);
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(*other, id) == kStatusDelivered; }, seconds(10)));
    EXPECT_EQ(StatusOf(*holder, id), kStatusDelivered);
    // The status is set before the outcome is logged.
    EXPECT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 1u; }));

    holder.reset();
    ASSERT_EQ(other->Spool(SmallMessage("After the holder"), id), 0);
    EXPECT_TRUE(WaitUntil([&] { return StatusOf(*other, id) == kStatusDelivered; }, seconds(10)));
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    EXPECT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 2u; }));
    EXPECT_EQ(log_.CountContaining("successfully delivered"), 2u);
}

TEST_F(AgentQueue, RemoveDropsAWaitingMessageOnPurpose)
{
    AgentHandle agent = StartAgent(1, clock_);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    // Port 1 refuses: the server is told unreachable, not the message failed.
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(" unreachable (") == 1 && clock_.IsWaiting(); }));
    EXPECT_EQ(QueueOf(*agent).Remove(id), 0);
    EXPECT_EQ(QueueOf(*agent).Remove(id), -1) << "no longer waiting";
    EXPECT_EQ(QueueOf(*agent).Remove(77), -1);
    EXPECT_EQ(log_.CountContaining(RemovedText(id)), 1u);
    MessageState state;
    ASSERT_EQ(QueueOf(*agent).GetState(id, state), 0);
    EXPECT_EQ(state.outcome, MessageOutcome::Removed);
    EXPECT_EQ(state.status, kStatusFailed);
    agent.reset();
    EXPECT_EQ(log_.CountContaining("kept"), 0u);
}

// Attachments stay referenced by path: one moved away before delivery is
// told of, and the message goes without it.
TEST_F(AgentQueue, AnAttachmentGoneBeforeDeliveryIsLogged)
{
    ScriptedSmtpServer server({AcceptingScript()});
    AgentHandle agent = StartAgent(server.Port(), clock_);
    const std::string kept = (store_.Dir() / "kept.txt").string();
    std::ofstream(kept) << "still here\n";
    // This file is never created, which at delivery looks the same as one moved away; Spool takes
    // the path all the same.
    const std::string gone = (store_.Dir() / "gone.txt").string();
    QueuedMessage message = SmallMessage();
    message.attachments = {kept, gone};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    EXPECT_EQ(log_.CountContaining(AttachmentGoneText(id, gone)), 1u);
    EXPECT_EQ(log_.CountContaining("kept.txt"), 0u);
    for (const LogEntry& entry : log_.Entries()) {
        if (entry.text == AttachmentGoneText(id, gone)) {
            EXPECT_EQ(entry.severity, Status_Warning);
        }
    }
    EXPECT_NE(server.Received(0).find("kept.txt"), std::string::npos);
}

// An attachment that shrinks while the message text goes out fails the
// attempt with what became of it; the server never got the end of data,
// and the message waits for its next attempt.
TEST_F(AgentQueue, AnAttachmentChangedWhileSentFailsTheAttemptWithItsCause)
{
    ServerScript script = AcceptingScript();
    script[4].held = 1;  // the 354 to DATA
    ScriptedSmtpServer server({script});
    AgentHandle agent = StartAgent(server.Port(), clock_);
    const std::string path = (store_.Dir() / "report.bin").string();
    std::ofstream(path, std::ios::binary) << std::string(3 * 1024 * 1024, 'r');
    QueuedMessage message = SmallMessage();
    message.attachments = {path};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Received(0).find("DATA\r\n") != std::string::npos; }));
    std::filesystem::resize_file(path, 10);
    server.Release();
    ASSERT_TRUE(WaitForFailedAttempt());
    EXPECT_EQ(log_.CountContaining("an attachment changed"), 1u);
    EXPECT_EQ(log_.CountContaining(path + " is 10 bytes now, not 3145728"), 1u);
    MessageState state;
    ASSERT_EQ(QueueOf(*agent).GetState(id, state), 0);
    EXPECT_EQ(state.outcome, MessageOutcome::Waiting);
    EXPECT_EQ(state.lastResponse.rfind("451 ", 0), 0u) << state.lastResponse;
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, std::chrono::seconds(10)));
    const std::string received = server.Received(0);
    EXPECT_EQ(received.find("\r\n.\r\n", received.find("DATA\r\n")), std::string::npos);
}

// Expiry counts from the first attempt, also when that was in an earlier run.
TEST_F(AgentQueue, AMessageKeptPastItsExpiryExpiresAfterTheRestart)
{
    ScriptedSmtpServer server({DeferringScript(), AcceptingScript()});
    AgentSettings settings = LoopbackSettings(server.Port());
    settings.expirationHours = 1;
    TempSettingsStore::Write(settings);
    std::uint32_t id = 0;
    {
        AgentHandle first = MakeAgent(&log_, clock_);
        ASSERT_EQ(first->Init(), 0);
        ASSERT_EQ(first->Spool(SmallMessage(), id), 0);
        ASSERT_TRUE(WaitForFailedAttempt());
    }
    clock_.Advance(std::chrono::hours(2));
    AgentHandle second = MakeAgent(&log_, clock_);
    ASSERT_EQ(second->Init(), 0);
    ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
    clock_.Advance(kClockStep);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(ExpiredText(id)) == 1; }));
    MessageState state;
    ASSERT_TRUE(WaitUntil([&] {
        return QueueOf(*second).GetState(id, state) == 0 && state.outcome == MessageOutcome::Expired;
    }));
    EXPECT_EQ(state.status, kStatusFailed);
    EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "never tried again";
}

}  // namespace
}  // namespace mailagent::test
