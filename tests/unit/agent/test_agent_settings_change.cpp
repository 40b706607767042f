// Settings changed by another writer while the agent delivers: the next
// attempt reads them, without a new Init; a mended password lifts the login
// hold at once; nothing is read again while nothing changed; and each Init
// checks the store again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::seconds;

constexpr const char* kReadAgain = "read the changed settings";

std::uint16_t RefusingPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    ::bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&where), &length);
    ::close(probe);
    return ntohs(where.sin_port);
}

class SettingsChange : public testing::Test {
protected:
    AgentHandle Start(const AgentSettings& settings)
    {
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    // Moves the clock past a retry wait, a poll interval at a time.
    void PastRetryWait()
    {
        for (int step = 0; step * kClockStep.count() <= (kRetryWaitSeconds + 1) * 1000; ++step) {
            ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
            clock_.Advance(kClockStep);
        }
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

TEST_F(SettingsChange, ANewPortHoldsFromTheNextAttempt)
{
    ScriptedSmtpServer server({AcceptingTransactions(2)});
    AgentSettings settings = LoopbackSettings(RefusingPort());
    settings.connections = 1;
    AgentHandle agent = Start(settings);
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage("Before"), id), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(" unreachable (") == 1 && clock_.IsWaiting(); }));
    EXPECT_EQ(log_.CountContaining(kReadAgain), 0u) << "read again with nothing changed";

    settings.serverPort = server.Port();
    TempSettingsStore::Write(settings);
    PastRetryWait();
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 1; }));
    EXPECT_EQ(log_.CountContaining(std::string(kReadAgain) + "; from the next attempt on it uses SMTP server: "
                                   "127.0.0.1 on port: " + std::to_string(server.Port()) + "."),
              1u);
    // A write that changes nothing the agent uses (as a refreshed token's)
    // keeps the connection and reads nothing again.
    TempSettingsStore::Write(settings);
    ASSERT_EQ(agent->Spool(SmallMessage("After"), id), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 2; }));
    EXPECT_EQ(log_.CountContaining(kReadAgain), 1u) << "read again with nothing changed";
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
}

TEST_F(SettingsChange, AMendedPasswordLiftsTheLoginHoldAtTheNextAttempt)
{
    const ServerScript refusing{Greet("220 scripted.test ESMTP\r\n"), OnLine("250-scripted.test\r\n250 AUTH PLAIN\r\n"),
                                OnLine("535 5.7.8 Authentication credentials invalid\r\n"), OnLine("221 2.0.0 Bye\r\n")};
    ServerScript passing = AcceptingTransactions(1);
    passing[1] = OnLine("250-scripted.test\r\n250 AUTH PLAIN\r\n");
    passing.insert(passing.begin() + 2, OnLine("235 2.7.0 Authentication successful\r\n"));
    ScriptedSmtpServer server({refusing, passing});
    AgentSettings settings = LoopbackSettings(server.Port());
    settings.connections = 1;
    settings.authType = 2;
    settings.userName = "user";
    settings.password = "wrong";
    AgentHandle agent = Start(settings);
    auto* queue = static_cast<IMessageQueue*>(agent->QueryService(kMessageQueueService));
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    std::int64_t until = 0;
    ASSERT_TRUE(WaitUntil([&] { return queue->LoginHold(until) == 1 && clock_.IsWaiting(); }));

    settings.password = "right";
    TempSettingsStore::Write(settings);
    PastRetryWait();
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == 1; }))
        << "the hold of the wrong password outlasted the new one";
    EXPECT_EQ(queue->LoginHold(until), 0);
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    // "user\0user\0right": the login went with the new password.
    EXPECT_NE(server.Received(1).find("dXNlcgB1c2VyAHJpZ2h0"), std::string::npos) << server.Received(1);
}

// Each Init opens the store afresh and checks it as every opening does,
// though the agent keeps it open in between to see changes.
TEST_F(SettingsChange, EachInitChecksTheStoreAgain)
{
    AgentHandle agent = Start(LoopbackSettings(RefusingPort()));
    const std::filesystem::path file = store_.Dir() / "mailagent" / "settings.db";
    std::filesystem::permissions(file, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(agent->Init(), -1) << "a store others may change was read";
    std::filesystem::permissions(file, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
    EXPECT_EQ(agent->Init(), 0);
}

}  // namespace
}  // namespace mailagent::test
