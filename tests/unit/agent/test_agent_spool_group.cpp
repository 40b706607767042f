// SpoolMany: one commit for a group, ids in the order given, a message
// refused for itself failing alone, a group the store cannot take leaving
// nothing of it behind, and groups spooled beside single messages.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <thread>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"

namespace mailagent::test {
namespace {

// Nothing listens here: every attempt fails at once and the message waits,
// the held clock keeping it from its retry.
constexpr std::uint16_t kClosedPort = 1;
// Becomes the agent's maxMessageSize in StartAgent, so a body of 4001 octets is refused for its
// size while the short texts of SmallMessage pass.
constexpr std::int32_t kSmallLimit = 4000;
// The one subject the trigger in the rollback test fires on; every other message is stored as
// usual.
constexpr const char* kPoison = "poison";
// The trigger raises this text and the test then looks for it in each refusal, which ties the
// refusal to this fault and not to some other failure.
constexpr const char* kInjectedFault = "injected disk fault";

// How long this test, as another program on the queue file, waits for the
// agent's write to end.
constexpr int kOtherProgramWaitMs = 5000;

// Gives each test an agent with a small size limit, a captured log and a held clock, and a second
// way into the queue file through SQLite, so that rows are counted without asking the agent
// itself. The agent is a local of the test body, so it is gone before the log and the clock it was
// made with.
class AgentSpoolGroup : public ::testing::Test {
protected:
    AgentHandle StartAgent()
    {
        // The settings reach the agent through the store and not as an argument of MakeAgent, so
        // they have to be written before Init.
        AgentSettings settings = LoopbackSettings(kClosedPort);
        settings.maxMessageSize = kSmallLimit;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    std::filesystem::path QueuePath() const { return store_.StateDir() / "mailagent" / "queue.db"; }

    // Runs `sql` on the queue file as another program would.
    void OnQueueFile(const std::string& sql)
    {
        // sqlite3_open creates a missing file, so this helper only makes sense once an agent's
        // Init has made the queue. A failed ASSERT here leaves the helper, not the test that
        // called it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QueuePath().c_str(), &db), SQLITE_OK);
        // The agent's committer may be recording an attempt right now.
        sqlite3_busy_timeout(db, kOtherProgramWaitMs);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        // The error text belongs to SQLite and must go back through sqlite3_free, which does
        // nothing when the statement succeeded and the pointer is still null.
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Gives -1 when the count cannot be read: a failed prepare leaves the statement null, and
    // stepping a null statement returns an error and not a row. No test expects -1, so such a
    // failure shows up as a wrong count.
    std::int64_t RowsIn(const char* table)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(QueuePath().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, kOtherProgramWaitMs);
        sqlite3_stmt* count = nullptr;
        // A table name cannot be bound as a parameter, so it is joined into the text; callers pass
        // literals.
        sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &count, nullptr);
        const std::int64_t rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
        sqlite3_finalize(count);
        sqlite3_close(db);
        return rows;
    }

    static std::vector<QueuedMessage> Messages(std::initializer_list<const char*> subjects)
    {
        std::vector<QueuedMessage> messages;
        for (const char* subject : subjects)
            messages.push_back(SmallMessage(subject));
        return messages;
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

TEST_F(AgentSpoolGroup, BeforeInitEveryMessageReadsNotReady)
{
    // Made without StartAgent, because that would call Init, and this test needs the state before
    // it.
    AgentHandle agent = MakeAgent(&log_, clock_);
    std::vector<SpoolResult> results;
    EXPECT_EQ(agent->SpoolMany(Messages({"a", "b"}), results), -1);
    // The results are filled even though the call fails, one for each message, so a caller can
    // index them by message either way.
    ASSERT_EQ(results.size(), 2u);
    for (const SpoolResult& result : results) {
        EXPECT_EQ(result.id, 0u);
        EXPECT_EQ(result.verdict.refusal, SpoolRefusal::NotReady);
    }
}

// The single message spooled first fixes the id from which the group's ids are counted.
TEST_F(AgentSpoolGroup, IdsRiseInTheOrderGivenAndAMessageRefusedForItselfFailsAlone)
{
    AgentHandle agent = StartAgent();
    std::uint32_t before = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("before"), before), 0);

    // Three of the five are altered below, so accepted and refused messages alternate and a
    // refusal has an accepted message on both sides.
    std::vector<QueuedMessage> group = Messages({"first", "null sender", "prebuilt", "too large", "last"});
    group[1].sender = std::string(kNullSender);  // a composed message cannot have it
    group[2].prebuilt = "Subject: prebuilt\n\nA whole message.\n";
    group[3].body = std::string(kSmallLimit + 1, 'x');
    std::vector<SpoolResult> results;
    // The call returns 0 although two messages are refused: its return value speaks for the group,
    // and each message's own fate is in the results.
    ASSERT_EQ(agent->SpoolMany(group, results), 0);
    ASSERT_EQ(results.size(), group.size());

    // With before = 1 the ids are 2, 0, 3, 0, 4. A refused message has id 0, and the next accepted
    // one takes the number directly after the last accepted one.
    const struct {
        std::uint32_t id;
        SpoolRefusal refusal;
    } expected[] = {{before + 1, SpoolRefusal::None},
                    {0, SpoolRefusal::BadAddress},
                    {before + 2, SpoolRefusal::None},
                    {0, SpoolRefusal::TooLarge},
                    {before + 3, SpoolRefusal::None}};
    for (std::size_t i = 0; i < group.size(); ++i) {
        SCOPED_TRACE(group[i].subject);
        EXPECT_EQ(results[i].id, expected[i].id);
        EXPECT_EQ(results[i].verdict.refusal, expected[i].refusal);
        if (expected[i].id == 0) {
            // A lasting refusal is one that spooling the same message again would not change,
            // unlike the NotKept of the rollback test.
            EXPECT_TRUE(SpoolRefusalLasts(results[i].verdict.refusal));
            EXPECT_EQ(log_.CountContaining(MessageRefusedText(results[i].verdict.reason)), 1u);
            continue;
        }
        EXPECT_EQ(log_.CountContaining(SpooledText(results[i].id)), 1u);
        MessageState state;
        ASSERT_EQ(QueueOf(*agent).GetState(results[i].id, state), 0);
        EXPECT_EQ(state.outcome, MessageOutcome::Waiting);
        EXPECT_EQ(state.subject, group[i].subject);
    }
    std::uint32_t after = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("after"), after), 0);
    EXPECT_EQ(after, before + 4) << "a refused message uses up no id";

    // An empty group is a success with no results, not an error.
    std::vector<SpoolResult> none;
    EXPECT_EQ(agent->SpoolMany({}, none), 0);
    EXPECT_TRUE(none.empty());
}

// A row that cannot be written part way through the group (here a trigger
// stands in for the disk) takes the whole group back, and only the group.
TEST_F(AgentSpoolGroup, AGroupTheStoreCannotTakeWholeLeavesNoneOfItBehind)
{
    AgentHandle agent = StartAgent();
    std::uint32_t before = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("before"), before), 0);
    // The CAST lets the comparison hold even for a subject stored as a BLOB, which SQLite never
    // finds equal to a TEXT value. RAISE(ABORT) undoes only the failing insert and leaves the
    // transaction open, so taking back the rows before it is up to the store.
    OnQueueFile(std::string("CREATE TRIGGER fault BEFORE INSERT ON waiting WHEN CAST(NEW.subject AS TEXT) = '") +
                kPoison + "' BEGIN SELECT RAISE(ABORT, '" + kInjectedFault + "'); END");

    // The poison stands third, so two rows come before the fault and one message after it; all
    // four must share the same result.
    const std::vector<QueuedMessage> group = Messages({"one", "two", kPoison, "four"});
    std::vector<SpoolResult> results;
    EXPECT_EQ(agent->SpoolMany(group, results), -1);
    ASSERT_EQ(results.size(), group.size());
    for (const SpoolResult& result : results) {
        EXPECT_EQ(result.id, 0u);
        EXPECT_EQ(result.verdict.refusal, SpoolRefusal::NotKept);
        EXPECT_NE(result.verdict.reason.find(kInjectedFault), std::string::npos) << result.verdict.reason;
        EXPECT_FALSE(SpoolRefusalLasts(result.verdict.refusal)) << "the same group may be spooled again";
    }
    // The failure is logged once for the group, and the line below checks that the first message
    // was not announced as spooled before the group was known to be kept.
    EXPECT_EQ(log_.CountContaining("did not spool a group of 4 messages"), 1u);
    EXPECT_EQ(log_.CountContaining("spooled message with id " + std::to_string(before + 1)), 0u);
    // The one row left is the message spooled before the group.
    EXPECT_EQ(RowsIn("waiting"), 1);
    EXPECT_EQ(RowsIn("finished"), 0);
    std::vector<MessageState> waiting;
    ASSERT_EQ(QueueOf(*agent).ListWaiting(waiting), 0);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().id, before);

    OnQueueFile("DROP TRIGGER fault");
    // The results vector still holds the four refusals of the failed call, so the ids read below
    // also show that a call replaces old contents.
    ASSERT_EQ(agent->SpoolMany(Messages({"one", "two"}), results), 0);
    EXPECT_EQ(results[0].id, before + 1) << "the group that was not kept used up no id";
    EXPECT_EQ(results[1].id, before + 2);
    EXPECT_EQ(RowsIn("waiting"), 3);
}

// Single spools and groups from many threads: every id once, each group's
// ids one run in its order, since the group is written in one go.
TEST_F(AgentSpoolGroup, GroupsAndSingleMessagesFromManyThreadsAtOnce)
{
    AgentHandle agent = StartAgent();
    // The singles make 4 * 100 = 400 messages and the groups 4 * 10 * 25 = 1000, so 1400 ids are
    // expected in all.
    constexpr int kSingleThreads = 4, kSingles = 100;
    constexpr int kGroupThreads = 4, kGroups = 10, kGroupSize = 25;
    // Sized before any thread starts, so each thread appends only to its own slot and the outer
    // vectors never move; no lock is needed.
    std::vector<std::vector<std::uint32_t>> singles(kSingleThreads);
    std::vector<std::vector<std::vector<std::uint32_t>>> groups(kGroupThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSingleThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSingles; ++i) {
                std::uint32_t id = 0;
                if (agent->Spool(SmallMessage("single"), id) == 0)
                    singles[t].push_back(id);
            }
        });
    }
    for (int t = 0; t < kGroupThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::vector<QueuedMessage> group(kGroupSize, SmallMessage("grouped"));
            for (int g = 0; g < kGroups; ++g) {
                std::vector<SpoolResult> results;
                // A failed group is left out here and noticed after the join, where its thread has
                // fewer than kGroups entries.
                if (agent->SpoolMany(group, results) != 0)
                    continue;
                std::vector<std::uint32_t> ids;
                for (const SpoolResult& result : results)
                    ids.push_back(result.id);
                groups[t].push_back(std::move(ids));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::uint32_t> distinct;
    for (const auto& perThread : singles) {
        EXPECT_EQ(perThread.size(), static_cast<std::size_t>(kSingles));
        distinct.insert(perThread.begin(), perThread.end());
    }
    for (const auto& perThread : groups) {
        ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kGroups));
        for (const auto& ids : perThread) {
            ASSERT_EQ(ids.size(), static_cast<std::size_t>(kGroupSize));
            // Consecutive ids inside a group show that no single message and no other group got in
            // between.
            for (std::size_t k = 1; k < ids.size(); ++k)
                EXPECT_EQ(ids[k], ids[k - 1] + 1);
            distinct.insert(ids.begin(), ids.end());
        }
    }
    constexpr std::size_t kTotal = kSingleThreads * kSingles + kGroupThreads * kGroups * kGroupSize;
    // 1400 distinct ids with 1 as the smallest and 1400 as the largest can only be 1 to 1400
    // without a gap or a duplicate.
    EXPECT_EQ(distinct.size(), kTotal);
    EXPECT_EQ(*distinct.begin(), 1u);
    EXPECT_EQ(*distinct.rbegin(), static_cast<std::uint32_t>(kTotal));
    // Both tables are counted, so the sum does not depend on which of the two holds a message.
    EXPECT_EQ(RowsIn("waiting") + RowsIn("finished"), static_cast<std::int64_t>(kTotal));
}

}  // namespace
}  // namespace mailagent::test
