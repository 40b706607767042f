// A composed message is fixed when it is spooled: every attempt and every
// recipient sends the same header block, while attachments are read again
// at each attempt; and a queue file from before the header was kept still
// delivers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "AgentTestSupport.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::seconds;

constexpr std::string_view kDataCommand = "DATA\r\n";
constexpr std::string_view kEndOfData = "\r\n.\r\n";

// The message text a connection's transcript carries after DATA.
std::string MessageOf(const std::string& transcript)
{
    const std::size_t start = transcript.find(kDataCommand);
    if (start == std::string::npos)
        return {};
    const std::size_t from = start + kDataCommand.size();
    const std::size_t end = transcript.find(kEndOfData, from);
    return end == std::string::npos ? std::string() : transcript.substr(from, end + 2 - from);
}

std::string HeaderOf(const std::string& message)
{
    return message.substr(0, message.find("\r\n\r\n") + 2);
}

std::string FieldOf(const std::string& message, std::string_view name)
{
    const std::string header = HeaderOf(message);
    const std::size_t at = header.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos)
        return {};
    return header.substr(at + 2, header.find("\r\n", at + 2) - at - 2);
}

class MessageFixedAtSpool : public ::testing::Test {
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

    bool WaitForStatus(MailTransportAgent& agent, std::uint32_t id, std::int32_t wanted,
                       std::chrono::milliseconds limit = seconds(10))
    {
        return WaitUntil(
            [&] {
                std::int32_t status = -1;
                agent.GetStatus(id, status);
                return status == wanted && clock_.IsWaiting();
            },
            limit);
    }

    void AdvanceWhenIdle(std::chrono::milliseconds step)
    {
        ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
        clock_.Advance(step);
    }

    std::filesystem::path QueueFile() const { return store_.StateDir() / "mailagent" / "queue.db"; }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

// The first attempt reaches one recipient and a 451 sends the other's copy
// to the retry a minute later, in the same run or after a restart that
// reads the message back from the queue file: both copies carry one
// Message-ID and one Date, and the same header block, with the attachment
// as it is by then.
class OneHeaderForEveryCopy : public MessageFixedAtSpool, public ::testing::WithParamInterface<bool> {};

TEST_P(OneHeaderForEveryCopy, BothCopiesOfAMessageRetriedForOneRecipientCarryOneHeader)
{
    const bool restart = GetParam();
    const ServerScript first = {Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n"),
                                OnLine("250 2.1.0 ok\r\n"), OnLine("250 2.1.5 ok\r\n"),
                                OnLine("451 4.2.0 Mailbox busy\r\n"), OnLine("354 go ahead\r\n"),
                                OnData("250 2.0.0 queued\r\n"), OnLine("221 2.0.0 Bye\r\n")};
    ScriptedSmtpServer server({first, AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    const std::filesystem::path attachment = store_.StateDir() / "notes.txt";
    std::filesystem::create_directories(attachment.parent_path());
    std::ofstream(attachment, std::ios::binary) << "first version";
    QueuedMessage message = SmallMessage("One message");
    message.cc = {"busy@example.test"};
    message.attachments = {attachment.string()};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);

    // The failed attempt leaves the message waiting for its retry.
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("Mailbox busy") == 1 && clock_.IsWaiting(); }));
    std::ofstream(attachment, std::ios::binary | std::ios::trunc) << "second version";
    if (restart) {
        agent.reset();
        agent = StartAgent(server.Port());
    }
    for (int pass = 0; pass < 25 && !WaitForStatus(*agent, id, kStatusDelivered, std::chrono::milliseconds(100));
         ++pass)
        AdvanceWhenIdle(seconds(61));
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    AdvanceWhenIdle(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(2, seconds(5)));

    const std::string copyForReceiver = MessageOf(server.Received(0));
    const std::string copyForBusy = MessageOf(server.Received(1));
    ASSERT_NE(server.Received(1).find("RCPT TO:<busy@example.test>\r\nDATA\r\n"), std::string::npos)
        << server.Received(1);
    ASSERT_FALSE(FieldOf(copyForReceiver, "Message-ID").empty()) << copyForReceiver;
    ASSERT_FALSE(FieldOf(copyForReceiver, "Date").empty()) << copyForReceiver;
    EXPECT_EQ(FieldOf(copyForBusy, "Message-ID"), FieldOf(copyForReceiver, "Message-ID"));
    EXPECT_EQ(FieldOf(copyForBusy, "Date"), FieldOf(copyForReceiver, "Date"));
    EXPECT_EQ(HeaderOf(copyForBusy), HeaderOf(copyForReceiver));
    EXPECT_NE(copyForReceiver.find(Base64Encode("first version", true)), std::string::npos) << copyForReceiver;
    EXPECT_NE(copyForBusy.find(Base64Encode("second version", true)), std::string::npos)
        << "attachments are read at each attempt: " << copyForBusy;
}

INSTANTIATE_TEST_SUITE_P(SameRunOrRestarted, OneHeaderForEveryCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterARestart" : "InOneRun"; });

// A message spooled with an attachment that is gone at the attempt still
// goes whole: its header was fixed multipart, and the body is closed
// after the text part.
TEST_F(MessageFixedAtSpool, AMultipartMessageWhoseAttachmentIsGoneStillEndsItsBody)
{
    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    QueuedMessage message = SmallMessage("Gone");
    message.attachments = {(store_.StateDir() / "never-there.txt").string()};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    AdvanceWhenIdle(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(5)));

    const std::string sent = MessageOf(server.Received(0));
    const std::string boundary = "bounds=_NextP_0056wi_0_8_ty789432_tp";
    EXPECT_NE(HeaderOf(sent).find("Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary + "\""),
              std::string::npos)
        << sent;
    EXPECT_TRUE(sent.ends_with("A short body.\r\n\r\n\r\n--" + boundary + "--\r\n\r\n")) << sent;
}

// A queue file as the version before the header column left it, with one
// waiting message of id 4 whose Cc is `cc` (one address, or empty).
void WriteQueueFromBefore(const std::filesystem::path& file, const std::string& cc)
{
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string storedCc = cc.empty() ? std::string() : std::to_string(cc.size()) + ":" + cc;
    const std::string before =
        "CREATE TABLE counter (last_id INTEGER NOT NULL);"
        "INSERT INTO counter VALUES (4);"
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
        "CREATE INDEX finished_by_time ON finished (finished);"
        "INSERT INTO waiting (id, status, spooled, to_text, sender, extra, subject, body, cc, bcc, attachments,"
        " prebuilt) VALUES (4, 1, 1700000000, 'receiver@example.test', '', '', 'Kept from before',"
        " 'Written by the earlier version.', '" + storedCc + "', '', '', '');"
        "PRAGMA application_id = 1296124241; PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db, before.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Opened, such a file gains the column and its message is delivered with a
// Date and a Message-ID; the ids go on from the file's.
TEST_F(MessageFixedAtSpool, AQueueFromBeforeTheHeaderColumnStillDelivers)
{
    ASSERT_NO_FATAL_FAILURE(WriteQueueFromBefore(QueueFile(), ""));
    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    // Nothing was spooled here: the load at Init finds the message.
    for (int pass = 0; pass < 25 && !WaitForStatus(*agent, 4, kStatusDelivered, std::chrono::milliseconds(100)); ++pass)
        AdvanceWhenIdle(kClockStep);
    ASSERT_TRUE(WaitForStatus(*agent, 4, kStatusDelivered)) << ::testing::PrintToString(log_.Entries());
    AdvanceWhenIdle(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(5)));
    const std::string sent = MessageOf(server.Received(0));
    EXPECT_FALSE(FieldOf(sent, "Message-ID").empty()) << sent;
    EXPECT_FALSE(FieldOf(sent, "Date").empty()) << sent;
    EXPECT_EQ(FieldOf(sent, "Subject"), "Subject: Kept from before");
    EXPECT_NE(sent.find("\r\n\r\nWritten by the earlier version.\r\n"), std::string::npos) << sent;

    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Spooled after"), id), 0);
    EXPECT_EQ(id, 5u) << "the ids go on from the file's";
}

// Such a message gets its header at its first attempt and keeps it in the
// file: a retry after a restart sends the same one.
TEST_F(MessageFixedAtSpool, AMessageFromBeforeKeepsTheHeaderOfItsFirstAttemptAcrossARestart)
{
    ASSERT_NO_FATAL_FAILURE(WriteQueueFromBefore(QueueFile(), "busy@example.test"));
    const ServerScript first = {Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n"),
                                OnLine("250 2.1.0 ok\r\n"), OnLine("250 2.1.5 ok\r\n"),
                                OnLine("451 4.2.0 Mailbox busy\r\n"), OnLine("354 go ahead\r\n"),
                                OnData("250 2.0.0 queued\r\n"), OnLine("221 2.0.0 Bye\r\n")};
    ScriptedSmtpServer server({first, AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port());
    for (int pass = 0; pass < 25 && !WaitUntil([&] { return log_.CountContaining("Mailbox busy") == 1; },
                                               std::chrono::milliseconds(100));
         ++pass)
        AdvanceWhenIdle(kClockStep);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("Mailbox busy") == 1 && clock_.IsWaiting(); }));
    agent.reset();
    agent = StartAgent(server.Port());
    for (int pass = 0; pass < 25 && !WaitForStatus(*agent, 4, kStatusDelivered, std::chrono::milliseconds(100));
         ++pass)
        AdvanceWhenIdle(seconds(61));
    ASSERT_TRUE(WaitForStatus(*agent, 4, kStatusDelivered)) << ::testing::PrintToString(log_.Entries());
    AdvanceWhenIdle(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(2, seconds(5)));

    const std::string firstCopy = MessageOf(server.Received(0));
    const std::string retryCopy = MessageOf(server.Received(1));
    ASSERT_NE(server.Received(1).find("RCPT TO:<busy@example.test>\r\nDATA\r\n"), std::string::npos)
        << server.Received(1);
    ASSERT_FALSE(FieldOf(firstCopy, "Message-ID").empty()) << firstCopy;
    EXPECT_EQ(HeaderOf(retryCopy), HeaderOf(firstCopy));
}

}  // namespace
}  // namespace mailagent::test
