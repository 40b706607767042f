// Queue rows are input: a value out of its range, written by another
// program, an older version or a damaged disk, makes its row damaged. The
// row is reported, kept in the file and left out of delivery, the queue view
// shows it without arithmetic on the bad value, and the other rows go on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"
#include "QueueRowReader.h"
#include "QueueRows.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

// Each test seeds bad values straight into the queue file and then watches a real agent meet them.
// WriteQueue lets a first agent create the file and its tables, ends it, and runs SQL over a plain
// SQLite connection; a second agent started on the same folder then reads those rows. Results are
// taken from the shared log, from the agent's own state calls and, once that agent is reset, from
// the file through Count.
class AgentQueueRows : public ::testing::Test {
protected:
    // The settings go to the store before the agent is made and Init runs. A failed Init is
    // recorded without ending the test, so the caller still gets the agent back.
    AgentHandle StartAgent(std::uint16_t port)
    {
        TempSettingsStore::Write(LoopbackSettings(port));
        AgentHandle agent = MakeAgent(&log_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    // Makes the queue file with an agent, then runs `sql` on it alone.
    void WriteQueue(const std::string& sql)
    {
        // An empty queue: nothing is sent anywhere.
        StartAgent(1).reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QueuePath().c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        // sqlite3_exec runs the statements in turn and stops at the first that fails, so one
        // string can carry many rows and a counter update. On success the error pointer stays
        // null, which sqlite3_free accepts.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Gives the first column of the first row, or -1 when there is no row. A query that does not
    // prepare also ends as -1, since stepping a null statement never returns SQLITE_ROW.
    std::int64_t Count(const char* sql)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(QueuePath().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        const std::int64_t count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return count;
    }

    std::filesystem::path QueuePath() const { return store_.StateDir() / "mailagent" / "queue.db"; }

    TempSettingsStore store_;
    // Agents are given a pointer to this log; being locals of the test bodies, they are gone
    // before the fixture's members are.
    CapturingLog log_;
};

// A waiting row with every value in range, `change` then applied to it.
std::string Row(std::uint32_t id, const std::string& change)
{
    // The row goes in valid and is then altered, so a case names only the column it spoils.
    // `change` is pasted in as SQL, so text values must bring their own quotes: Row(3, "attempts =
    // -1") inserts row 3 and appends "UPDATE waiting SET attempts = -1 WHERE id = 3;".
    return "INSERT INTO waiting (id, status, spooled, to_text, sender, extra, subject, body, cc, bcc, attachments,"
           " prebuilt) VALUES (" + std::to_string(id) + ", 1, 1700000000, 'receiver@example.test', '', '', 'Row " +
           std::to_string(id) + "', 'body', '', '', '', '');" +
           (change.empty() ? "" : "UPDATE waiting SET " + change + " WHERE id = " + std::to_string(id) + ";");
}

TEST_F(AgentQueueRows, ARowOutOfRangeIsReportedKeptAndLeftOutWhileTheOthersGo)
{
    struct Case {
        const char* change;
        std::string damage;
    };
    // The values probe different failures: 9223372036854775807 is the largest 64-bit integer, so
    // adding a wait to it would overflow; 4294967296 is one more than 32 unsigned bits hold;
    // 'yesterday' and 1.5e300 have no integer form, so SQLite stores them as text and as a real.
    const Case cases[] = {
        {"last_attempt = 9223372036854775807", "last_attempt 9223372036854775807 is out of range"},
        {"first_attempt = -5", "first_attempt -5 is out of range"},
        {"attempts = -1", "attempts -1 is out of range"},
        {"status = 7", "status 7 is out of range"},
        {"spooled = 'yesterday'", "spooled is not an integer"},
        {"last_attempt = 1.5e300", "last_attempt is not an integer"},
        {"cc = '5:ab'", "cc is not a list"},
        {"pending = '2:a'", "pending is not a list"},
        {"accepted = 4294967296", "accepted 4294967296 is out of range"},
        {"notices = '3:1:0'", "notices is not a notice request"},
        {"notices = '2:321:00:'", "notices is not a notice request"},
        {"notices = '1:61:00:'", "notices is not a notice request"},
        {"notices = '1:01:30:'", "notices is not a notice request"},
        {"notices = '1:01:04:a b'", "notices is not a notice request"},
    };
    std::string sql;
    std::uint32_t id = 0;
    // Ids start at 1 while the array starts at 0, so case n becomes row n + 1; the 14 cases take
    // ids 1 to 14.
    for (const Case& c : cases)
        sql += Row(++id, c.change);
    // The healthy row comes last, as id 15, so its delivery shows that the damaged rows before it
    // do not stop the queue. The counter is moved up to match the ids inserted by hand.
    const std::uint32_t healthy = ++id;
    sql += Row(healthy, "") + "UPDATE counter SET last_id = " + std::to_string(healthy) + ";";
    WriteQueue(sql);

    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    ASSERT_TRUE(WaitUntil([&] {
        std::int32_t status = -1;
        return agent->GetStatus(healthy, status) == 0 && status == kStatusDelivered;
    })) << [&] {
        // Evaluated only if the wait fails; it then prints the whole log to show what the agent
        // did instead.
        std::string all;
        for (const LogEntry& entry : log_.Entries())
            all += entry.text + "\n";
        return all;
    }();
    for (std::uint32_t damaged = 1; damaged < healthy; ++damaged) {
        SCOPED_TRACE(cases[damaged - 1].change);
        EXPECT_EQ(log_.CountContaining(DamagedRowText(damaged, cases[damaged - 1].damage)), 1u);
        MessageState state;
        ASSERT_EQ(QueueOf(*agent).GetState(damaged, state), 0);
        EXPECT_EQ(state.lastResponse, DamagedRowResponse(cases[damaged - 1].damage));
        // The upper bound allows one retry wait beyond the latest stored time, because nextAttempt
        // is a time with that wait added.
        for (const std::int64_t time : {state.spooledAt, state.firstAttempt, state.lastAttempt, state.nextAttempt})
            EXPECT_TRUE(time >= 0 && time <= kLatestStoredTime + kRetryWaitSeconds) << time;
    }
    std::vector<MessageState> waiting;
    ASSERT_EQ(QueueOf(*agent).ListWaiting(waiting), 0);
    EXPECT_EQ(waiting.size(), healthy - 1) << "every damaged row is listed";
    // The agent is ended first, so the connection count and the rows read next can no longer
    // change.
    agent.reset();
    EXPECT_EQ(server.ConnectionsAccepted(), 1u) << "only the healthy row was sent";
    EXPECT_EQ(Count("SELECT count(*) FROM waiting"), healthy - 1) << "the damaged rows are kept";
}

TEST_F(AgentQueueRows, ACounterOutOfRangeGivesNoIdAndSaysWhy)
{
    WriteQueue("UPDATE counter SET last_id = -4;");
    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    std::uint32_t id = 0;
    EXPECT_EQ(agent->Spool(SmallMessage(), id), -1);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(log_.CountContaining("the counter's last_id -4 is out of range; the queue file is damaged"), 1u);
    agent.reset();
    // -4 also differs from the -1 that Count gives when it finds no row, so a missing counter row
    // could not pass here.
    EXPECT_EQ(Count("SELECT last_id FROM counter"), -4) << "the counter is left as it was";
    EXPECT_EQ(Count("SELECT count(*) FROM waiting"), 0);
}

// A recipient stored in a form no SMTP path holds fails with its cause;
// the message still goes to the others, and one with none left is refused.
TEST_F(AgentQueueRows, AStoredRecipientThatNoLongerParsesFailsWithItsCause)
{
    // Row 1 has an unusable To but a good Cc, so it still counts as delivered; row 2 has no other
    // recipient and fails without a connection, which is why one server script is enough.
    WriteQueue(Row(1, "to_text = 'Bob <>', cc = '" + queue_rows::EncodeList({"good@example.test"}) + "'") +
               Row(2, "to_text = 'a@x.test SIZE=1'") + "UPDATE counter SET last_id = 2;");
    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    const auto finished = [&](std::uint32_t id, std::int32_t wanted) {
        return WaitUntil([&] {
            std::int32_t status = -1;
            return agent->GetStatus(id, status) == 0 && status == wanted;
        });
    };
    ASSERT_TRUE(finished(1, kStatusDelivered));
    ASSERT_TRUE(finished(2, kStatusFailed));
    EXPECT_EQ(log_.CountContaining(RecipientRefusedText(
                  1, "Bob <>", "the stored recipient cannot be used: it names no address")),
              1u);
    const std::string cause = "the stored recipient cannot be used: it holds a space outside quotes";
    EXPECT_EQ(log_.CountContaining(RecipientRefusedText(2, "a@x.test SIZE=1", cause)), 1u);
    MessageState state;
    // The status and the full state are asked for in separate calls, so this waits for the
    // finished state too instead of assuming both change together.
    ASSERT_TRUE(WaitUntil([&] { return QueueOf(*agent).GetState(2, state) == 0 && state.Finished(); }));
    EXPECT_EQ(state.outcome, MessageOutcome::Refused);
    EXPECT_EQ(state.lastResponse, cause);
    agent.reset();
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
    EXPECT_NE(server.Received(0).find("RCPT TO:<good@example.test>\r\n"), std::string::npos);
    EXPECT_EQ(server.Received(0).find("RCPT TO:<>"), std::string::npos) << "never the null path";
}

// A prebuilt text stored with its Bcc field (by another program, or before
// the field was removed at Spool) is sent without it.
TEST_F(AgentQueueRows, AStoredPrebuiltTextLosesItsBlindFieldsAtSendTime)
{
    // SQLite string literals know no backslash escapes, so char(10) supplies the line feeds.
    WriteQueue(Row(1, "prebuilt = 'From: a@example.test' || char(10) || 'Bcc: hidden@example.test' || char(10) ||"
                      " 'Resent-Bcc: other@example.test' || char(10) || 'Subject: s' || char(10) || char(10) ||"
                      " 'body' || char(10)") +
               "UPDATE counter SET last_id = 1;");
    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    ASSERT_TRUE(WaitUntil([&] {
        std::int32_t status = -1;
        return agent->GetStatus(1, status) == 0 && status == kStatusDelivered;
    }));
    agent.reset();
    const std::string received = server.Received(0);
    // One unbroken match from From to the final dot shows that both blind fields went without
    // leaving a gap, and that the stored bare line feeds were sent as CRLF.
    EXPECT_NE(received.find("From: a@example.test\r\nSubject: s\r\n\r\nbody\r\n.\r\n"), std::string::npos)
        << received;
    // The received text holds the client's commands as well as the message, so this also rules out
    // a RCPT TO for the hidden address.
    EXPECT_EQ(received.find("hidden@"), std::string::npos) << received;
    EXPECT_EQ(received.find("other@"), std::string::npos) << received;
}

}  // namespace
}  // namespace mailagent::test
