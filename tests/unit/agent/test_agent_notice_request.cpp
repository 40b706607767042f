// The sender's notice request (slot 14): each message keeps the one it was
// spooled under, in the queue file across restarts, and its DSN parameters
// reach a server that offers DSN; a request no server could be sent is
// refused and the one before stays.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::seconds;

// A server offering DSN that takes `messages` transactions of one recipient
// on one connection.
ServerScript DsnTransactions(std::size_t messages)
{
    ServerScript script{Greet("220 scripted.test ESMTP\r\n"), OnLine("250-scripted.test\r\n250 DSN\r\n")};
    for (std::size_t i = 0; i < messages; ++i) {
        script.push_back(OnLine("250 2.1.0 Ok\r\n"));
        script.push_back(OnLine("250 2.1.5 Ok\r\n"));
        script.push_back(OnLine("354 go ahead\r\n"));
        script.push_back(OnData("250 2.0.0 queued\r\n"));
    }
    script.push_back(OnLine("221 2.0.0 Bye\r\n"));
    return script;
}

// The MAIL FROM and RCPT TO lines of a transcript, in order.
std::vector<std::string> EnvelopeLines(const std::string& transcript)
{
    std::vector<std::string> lines;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("MAIL FROM:") || line.starts_with("RCPT TO:"))
            lines.push_back(line.substr(0, line.size() - (line.ends_with('\r') ? 1 : 0)));
    return lines;
}

NoticeRequest SendmailRequest()
{
    NoticeRequest request;
    request.always = true;
    request.notifySuccess = true;
    request.notifyFailure = true;
    request.ret = NoticeReturn::Headers;
    request.envelopeId = "env=1+x";
    return request;
}

class AgentNoticeRequest : public ::testing::Test {
protected:
    AgentHandle StartAgent(std::uint16_t port)
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.connections = 1;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    bool Delivered(MailTransportAgent& agent, std::uint32_t id)
    {
        for (int pass = 0; pass < 25; ++pass) {
            if (WaitUntil(
                    [&] {
                        std::int32_t status = -1;
                        agent.GetStatus(id, status);
                        return status == kStatusDelivered && clock_.IsWaiting();
                    },
                    std::chrono::milliseconds(100)))
                return true;
            // A message loaded from the file at Init goes at once; the moves only help it along.
            if (clock_.IsWaiting())
                clock_.Advance(kClockStep);
        }
        return false;
    }

    // Runs `sql` on the queue file alone.
    void RunSql(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QueueFile().c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // The notices column of row `id` as stored; "NULL" for none.
    std::string StoredNotices(std::uint32_t id)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(QueueFile().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT notices FROM waiting WHERE id = ?", -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, id);
        std::string value = "no row";
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
            value = sqlite3_column_type(statement, 0) == SQLITE_NULL
                        ? "NULL"
                        : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }

    std::filesystem::path QueueFile() const { return store_.StateDir() / "mailagent" / "queue.db"; }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

// Spool before the request, Spool and SpoolFile after it: only the two
// after carry it, each through the queue file to the wire.
TEST_F(AgentNoticeRequest, GoesWithTheMessagesSpooledAfterIt)
{
    ScriptedSmtpServer server({DsnTransactions(3)});
    AgentHandle agent = StartAgent(server.Port());
    std::uint32_t before = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("before"), before), 0);
    ASSERT_TRUE(Delivered(*agent, before)) << ::testing::PrintToString(log_.Entries());

    ASSERT_EQ(agent->SetNoticeRequest(SendmailRequest()), 0);
    std::uint32_t composed = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("after"), composed), 0);
    ASSERT_TRUE(Delivered(*agent, composed)) << ::testing::PrintToString(log_.Entries());

    const int fd = ::memfd_create("message", MFD_CLOEXEC);
    const std::string text = "From: sender@example.test\r\nSubject: file\r\n\r\nbody\r\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    QueuedMessage envelope;
    envelope.to = "receiver@example.test";
    std::uint32_t streamed = 0;
    SpoolVerdict verdict;
    ASSERT_EQ(agent->SpoolFile(envelope, fd, streamed, verdict), 0) << verdict.reason;
    ::close(fd);
    ASSERT_TRUE(Delivered(*agent, streamed)) << ::testing::PrintToString(log_.Entries());
    agent.reset();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(5)));

    const std::string mailFrom = "MAIL FROM:<agent@example.test>";  // "Send Mail From"
    const std::string dsnRcpt = "RCPT TO:<receiver@example.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;receiver@example.test";
    EXPECT_EQ(EnvelopeLines(server.Received(0)),
              (std::vector<std::string>{mailFrom, "RCPT TO:<receiver@example.test>",
                                        mailFrom + " RET=HDRS ENVID=env+3D1+2Bx", dsnRcpt,
                                        mailFrom + " RET=HDRS ENVID=env+3D1+2Bx", dsnRcpt}));
}

// A row written with a request, and one of an earlier version (NULL), read
// back by a new agent: each goes with its own.
TEST_F(AgentNoticeRequest, IsReadBackFromTheQueueFileAfterARestart)
{
    StartAgent(1).reset();
    const std::string columns = "INSERT INTO waiting (id, status, spooled, to_text, sender, extra, subject, body,"
                                " cc, bcc, attachments, prebuilt, notices) VALUES (";
    const std::string values = ", 1, 1700000000, 'receiver@example.test', 'sender@example.test', '', 's', 'b',"
                               " '', '', '', '', ";
    // always, NEVER; RET=FULL; ENVID "e".
    RunSql(columns + "1" + values + "'1:31:11:e');" + columns + "2" + values +
           "NULL); UPDATE counter SET last_id = 2;");
    ScriptedSmtpServer server({DsnTransactions(2)});
    AgentHandle agent = StartAgent(server.Port());
    ASSERT_TRUE(Delivered(*agent, 1)) << ::testing::PrintToString(log_.Entries());
    ASSERT_TRUE(Delivered(*agent, 2)) << ::testing::PrintToString(log_.Entries());
    agent.reset();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(5)));
    EXPECT_EQ(EnvelopeLines(server.Received(0)),
              (std::vector<std::string>{"MAIL FROM:<sender@example.test> RET=FULL ENVID=e",
                                        "RCPT TO:<receiver@example.test> NOTIFY=NEVER ORCPT=rfc822;receiver@example.test",
                                        "MAIL FROM:<sender@example.test>", "RCPT TO:<receiver@example.test>"}));
}

TEST_F(AgentNoticeRequest, OneNoServerCouldBeSentIsRefusedAndTheOneBeforeStays)
{
    AgentHandle agent = StartAgent(1);
    ASSERT_EQ(agent->SetNoticeRequest(SendmailRequest()), 0);
    const auto refusedWith = [](auto change) {
        NoticeRequest request;
        change(request);
        return request;
    };
    const NoticeRequest refused[] = {
        refusedWith([](NoticeRequest& r) { r.notifyNever = r.notifyDelay = true; }),
        refusedWith([](NoticeRequest& r) { r.ret = static_cast<NoticeReturn>(3); }),
        refusedWith([](NoticeRequest& r) { r.envelopeId = std::string(kMaxEnvelopeIdOctets + 1, 'x'); }),
        refusedWith([](NoticeRequest& r) { r.envelopeId = "with space"; }),
        refusedWith([](NoticeRequest& r) { r.envelopeId = "line\r\nRSET"; }),
        refusedWith([](NoticeRequest& r) { r.envelopeId = "caf\xc3\xa9"; }),
    };
    for (const NoticeRequest& request : refused)
        EXPECT_EQ(agent->SetNoticeRequest(request), -1) << request.envelopeId;
    EXPECT_EQ(log_.CountContaining(kNoticeRequestRefusedText), std::size(refused));
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    agent.reset();
    // always, SUCCESS, FAILURE; RET=HDRS; the ENVID as given.
    EXPECT_EQ(StoredNotices(id), "2:131:27:env=1+x");

    AgentHandle next = StartAgent(1);
    std::uint32_t unset = 0;
    ASSERT_EQ(next->Spool(SmallMessage(), unset), 0);
    next.reset();
    EXPECT_EQ(StoredNotices(unset), "NULL") << "a new agent starts from the default request";
}

// A group spooled in one commit: each of its messages keeps the request.
TEST_F(AgentNoticeRequest, GoesWithEveryMessageOfASpooledGroup)
{
    AgentHandle agent = StartAgent(1);
    ASSERT_EQ(agent->SetNoticeRequest(SendmailRequest()), 0);
    const std::vector<QueuedMessage> group = {SmallMessage("first"), SmallMessage("second")};
    std::vector<SpoolResult> results;
    ASSERT_EQ(agent->SpoolMany(group, results), 0);
    agent.reset();
    ASSERT_EQ(results.size(), group.size());
    for (const SpoolResult& result : results)
        EXPECT_EQ(StoredNotices(result.id), "2:131:27:env=1+x") << result.id;
}

// Each message keeps one whole request, whichever was set last when it was
// spooled, while another thread changes it.
TEST_F(AgentNoticeRequest, IsTakenWholeWhileAnotherThreadChangesIt)
{
    AgentHandle agent = StartAgent(1);
    NoticeRequest never;
    never.always = never.notifyNever = true;
    never.ret = NoticeReturn::Full;
    never.envelopeId = "b";
    const std::set<std::string> stored = {"2:131:27:env=1+x", "1:31:11:b"};
    constexpr int kSpoolers = 2;
    constexpr int kEach = 20;
    // Set once before the threads start, so that no Spool can come before any request.
    agent->SetNoticeRequest(never);
    std::atomic<bool> spooling{true};
    std::thread changer([&] {
        for (bool first = true; spooling; first = !first)
            agent->SetNoticeRequest(first ? SendmailRequest() : never);
    });
    std::vector<std::thread> spoolers;
    std::mutex idsMutex;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < kSpoolers; ++i)
        spoolers.emplace_back([&] {
            for (int n = 0; n < kEach; ++n) {
                std::uint32_t id = 0;
                if (agent->Spool(SmallMessage(), id) == 0) {
                    const std::lock_guard lock(idsMutex);
                    ids.push_back(id);
                }
            }
        });
    for (std::thread& spooler : spoolers)
        spooler.join();
    spooling = false;
    changer.join();
    agent.reset();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kSpoolers * kEach));
    for (const std::uint32_t id : ids)
        EXPECT_EQ(stored.count(StoredNotices(id)), 1u) << id << ": " << StoredNotices(id);
}

}  // namespace
}  // namespace mailagent::test
