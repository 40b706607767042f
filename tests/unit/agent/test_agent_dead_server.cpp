// A relay that takes no connection: the first failure marks it down and is
// told once for all waiting messages; nothing else connects until the next
// try, when one probe goes; the messages that waited count no attempt and
// log nothing; once the probe gets through, every message goes at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "AgentTestSupport.h"
#include "MessageQueueInterface.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::seconds;

constexpr std::uint32_t kMessages = 20;

// A loopback port with nothing listening on it: connections are refused.
std::uint16_t FreePort()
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

struct DownCase {
    const char* what;
    // The script of a connection while the server is down; none: refused.
    std::optional<ServerScript> down;
};

class DeadServer : public testing::TestWithParam<DownCase> {
protected:
    void StartAgent(std::uint16_t port)
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.connections = 1;
        TempSettingsStore::Write(settings);
        agent_ = MakeAgent(&log_, clock_);
        ASSERT_EQ(agent_->Init(), 0);
        queue_ = static_cast<IMessageQueue*>(agent_->QueryService(kMessageQueueService));
    }

    // Moves the clock a second at a time, each once a thread waits on it.
    void Pass(std::time_t span)
    {
        for (std::time_t second = 0; second < span; ++second) {
            ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
            clock_.Advance(seconds(1));
        }
        ASSERT_TRUE(WaitUntil([&] { return clock_.IsWaiting(); }));
    }

    std::uint32_t Attempts()
    {
        std::uint32_t attempts = 0;
        for (std::uint32_t id = 1; id <= kMessages; ++id) {
            MessageState state;
            EXPECT_EQ(queue_->GetState(id, state), 0);
            attempts += state.attempts;
        }
        return attempts;
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
    AgentHandle agent_;
    IMessageQueue* queue_ = nullptr;
};

TEST_P(DeadServer, IsProbedOncePerRetryWaitAndEveryMessageGoesOnceItAnswers)
{
    const std::optional<ServerScript>& down = GetParam().down;
    std::unique_ptr<ScriptedSmtpServer> server;
    std::uint16_t port = 0;
    if (down) {
        // The first greeting waits until every message is queued, for the count.
        ServerScript first = *down;
        first.front().held = 1;
        server = std::make_unique<ScriptedSmtpServer>(
            std::vector<ServerScript>{first, *down, AcceptingTransactions(kMessages)});
        port = server->Port();
    } else {
        port = FreePort();
    }
    const auto connections = [&] { return server ? server->ConnectionsAccepted() : 0; };
    StartAgent(port);
    for (std::uint32_t i = 0; i < kMessages; ++i) {
        std::uint32_t id = 0;
        ASSERT_EQ(agent_->Spool(SmallMessage("Message " + std::to_string(i)), id), 0);
    }
    if (server)
        server->Release();
    const std::string route = "server 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(" unreachable (") == 1; }));
    Pass(1);
    const std::vector<LogEntry> entries = log_.Entries();
    const auto told = std::find_if(entries.begin(), entries.end(),
                                   [](const LogEntry& entry) { return entry.text.find("unreachable") != std::string::npos; });
    ASSERT_NE(told, entries.end());
    EXPECT_EQ(told->severity, Status_Warning);
    EXPECT_EQ(told->text.find("Mail Transport Agent: " + route + " unreachable ("), 0u) << told->text;
    // Refused at once, the first may fail before the others are queued.
    const bool held = down && down->front().then == ServerStep::Then::Reply;
    const std::string waiting = held ? "); 20 messages wait, next try at " : ", next try at ";
    EXPECT_NE(told->text.find(waiting), std::string::npos) << told->text;
    EXPECT_EQ(told->text.find(".."), std::string::npos) << told->text;
    EXPECT_EQ(connections(), down ? 1u : 0u);
    EXPECT_EQ(Attempts(), 1u) << "the messages that waited counted an attempt";

    // Nobody connects within the retry wait; at its end one probe goes.
    Pass(kRetryWaitSeconds - 3);
    EXPECT_EQ(connections(), down ? 1u : 0u);
    EXPECT_EQ(Attempts(), 1u);
    Pass(3);
    ASSERT_TRUE(WaitUntil([&] { return Attempts() == 2; })) << Attempts();
    EXPECT_EQ(connections(), down ? 2u : 0u);
    if (!server)
        server = std::make_unique<ScriptedSmtpServer>(std::vector<ServerScript>{AcceptingTransactions(kMessages)},
                                                      ServerLimits{}, ListenOn{"127.0.0.1", port});

    Pass(kRetryWaitSeconds + 1);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == kMessages; }, seconds(20)))
        << log_.CountContaining("successfully delivered");
    EXPECT_EQ(log_.CountContaining(route + " answers again; 19 messages go now."), 1u);
    EXPECT_EQ(log_.CountContaining("unreachable"), 1u);
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
    EXPECT_EQ(Attempts(), kMessages + 2);
    EXPECT_EQ(server->ConnectionsAccepted(), down ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    WaysToBeDown, DeadServer,
    testing::Values(DownCase{"TurnedAwayAtTheGreeting",
                             ServerScript{Greet("421 4.3.2 Service shutting down\r\n"), OnLine("221 Bye\r\n")}},
                    DownCase{"ClosedBeforeTheGreeting", ServerScript{CloseAt()}},
                    DownCase{"Refused", std::nullopt}),
    [](const auto& info) { return std::string(info.param.what); });

// A flush is the user's word that the server may be back: one probe goes at
// once, without the rest of the retry wait.
TEST_F(DeadServer, AFlushProbesAtOnce)
{
    const ServerScript down{Greet("421 4.3.2 Not now\r\n"), OnLine("221 Bye\r\n")};
    ScriptedSmtpServer server({down, AcceptingTransactions(kMessages)});
    StartAgent(server.Port());
    for (std::uint32_t i = 0; i < kMessages; ++i) {
        std::uint32_t id = 0;
        ASSERT_EQ(agent_->Spool(SmallMessage("Message " + std::to_string(i)), id), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(" unreachable (") == 1; }));
    Pass(5);
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
    ASSERT_EQ(queue_->Flush(), 0);
    Pass(1);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("successfully delivered") == kMessages; }, seconds(20)));
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    EXPECT_EQ(log_.CountContaining("message failed"), 0u);
}

}  // namespace
}  // namespace mailagent::test
