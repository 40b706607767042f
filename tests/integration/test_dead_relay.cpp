// A batch of 1,000 messages to aiosmtpd through a relay the test switches
// off: the connections open then are cut, and every new one is accepted and
// closed at once, as a server that went away would leave them. The agent runs
// in this process with a clock the test moves: while the relay is down at
// most one connection is tried per retry wait, the log tells of it once each
// way, and once it is back every message is delivered at the next try.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentTestSupport.h"
#include "test_smtp_peers.h"

namespace mailagent::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kBatch = 1000;
constexpr std::int32_t kConnections = 4;
// Real time for each poll interval the test moves the clock: the relay cuts
// its connections within a few of them.
constexpr milliseconds kRealStep{10};
// A move of the clock far below the retry wait.
constexpr milliseconds kClockStep{200};

int ListenOnLoopback(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0)
        return -1;
    port = ntohs(where.sin_port);
    return fd;
}

int ConnectToLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Relays connections to `target` while up; down, it cuts the relayed ones
// and accepts and closes every new one, counting them.
class SwitchingRelay {
public:
    explicit SwitchingRelay(std::uint16_t target) : target_(target)
    {
        listen_ = ListenOnLoopback(port_);
        if (listen_ >= 0)
            acceptor_ = std::thread([this] { Accept(); });
    }
    ~SwitchingRelay()
    {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& relay : relays_)
            relay.join();
        if (listen_ >= 0)
            ::close(listen_);
    }
    std::uint16_t Port() const { return port_; }
    void Down()
    {
        down_ = true;
        ++generation_;
    }
    void Up() { down_ = false; }
    std::size_t RefusedWhileDown() const { return refused_.load(); }

private:
    static constexpr int kPollMs = 20;

    void Accept()
    {
        while (!stop_) {
            pollfd ready{listen_, POLLIN, 0};
            if (::poll(&ready, 1, kPollMs) <= 0)
                continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (down_) {
                ++refused_;
                ::close(client);
                continue;
            }
            const int server = ConnectToLoopback(target_);
            if (server < 0) {
                ::close(client);
                continue;
            }
            relays_.emplace_back([this, client, server, born = generation_.load()] { Relay(client, server, born); });
        }
    }

    // Until either side closes, the relay is switched down, or the test ends.
    void Relay(int client, int server, std::uint64_t born)
    {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[16384];
        while (!stop_ && generation_ == born) {
            if (::poll(ends, 2, kPollMs) <= 0)
                continue;
            bool closed = false;
            for (int side = 0; side < 2 && !closed; ++side) {
                if ((ends[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const ssize_t got = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
                closed = got <= 0 || ::send(ends[1 - side].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got;
            }
            if (closed)
                break;
        }
        ::close(client);
        ::close(server);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> down_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::size_t> refused_{0};
    std::thread acceptor_;
    std::vector<std::thread> relays_;  // only the acceptor adds, and it is joined first
};

struct DownSpan {
    const char* what;
    std::time_t seconds;
};

class DeadRelay : public testing::TestWithParam<DownSpan> {
protected:
    std::size_t Delivered() const { return log_.CountContaining("successfully delivered"); }

    // Moves the clock a poll interval at a time, each once a delivery thread
    // waits on it and some real time has passed for the relay and the server
    // to act, until `done` or `span` has passed; the time moved.
    milliseconds PassUntil(milliseconds span, const std::function<bool()>& done)
    {
        milliseconds moved{0};
        while (moved < span && !done()) {
            if (!WaitUntil([&] { return clock_.IsWaiting() || done(); }, seconds(30)))
                break;
            std::this_thread::sleep_for(kRealStep);
            clock_.Advance(kClockStep);
            moved += kClockStep;
        }
        return moved;
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

TEST_P(DeadRelay, IsTriedOncePerRetryWaitAndEveryMessageGoesAtTheFirstTryAfterItIsBack)
{
    ScratchDir scratch;
    AiosmtpdPeer peer(scratch.Path(), {});
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    SwitchingRelay relay(peer.Port());
    ASSERT_NE(relay.Port(), 0);
    AgentSettings settings = LoopbackSettings(relay.Port());
    settings.connections = kConnections;
    TempSettingsStore::Write(settings);
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);
    for (std::uint32_t i = 0; i < kBatch; ++i) {
        std::uint32_t id = 0;
        ASSERT_EQ(agent->Spool(SmallMessage("Batch " + std::to_string(i)), id), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return Delivered() >= 100; }, seconds(60))) << Delivered();

    relay.Down();
    const milliseconds span = seconds(GetParam().seconds);
    ASSERT_EQ(PassUntil(span, [] { return false; }), span);
    const std::size_t deliveredWhileDown = Delivered();
    relay.Up();
    const auto answered = [&] { return log_.CountContaining(" answers again") != 0; };
    const milliseconds back = span + PassUntil(seconds(2 * kRetryWaitSeconds), answered);
    ASSERT_TRUE(answered());
    const milliseconds done = back + PassUntil(seconds(kRetryWaitSeconds), [&] { return Delivered() == kBatch; });
    ASSERT_EQ(Delivered(), kBatch);
    const std::time_t down = GetParam().seconds;

    // Each session whose connection the cut broke opens one more within its
    // attempt, begun before anything was known; then one a retry wait.
    EXPECT_GE(relay.RefusedWhileDown(), 1u);
    EXPECT_LE(relay.RefusedWhileDown(), kConnections + static_cast<std::size_t>(down / kRetryWaitSeconds));
    EXPECT_EQ(log_.CountContaining(" unreachable ("), 1u);
    EXPECT_EQ(log_.CountContaining(" answers again"), 1u);
    // Only the attempts the cut broke fail a message: one a session, and an
    // end of data held for the next message on each.
    EXPECT_LE(log_.CountContaining("message failed"), 2u * kConnections);
    // Told back at the first try after the relay is back (a retry wait after
    // the mark, which came right after the cut), and every message went then,
    // with no retry wait of its own in between.
    EXPECT_LE(back, seconds(((down / kRetryWaitSeconds) + 1) * kRetryWaitSeconds + 2)) << back.count() << " ms";
    EXPECT_LT(done - back, seconds(kRetryWaitSeconds)) << (done - back).count() << " ms";
    EXPECT_LT(deliveredWhileDown, kBatch);
    // What the log says besides the deliveries: the start, the server's two
    // lines and the attempts the cut broke.
    std::size_t other = 0;
    for (const LogEntry& entry : log_.Entries())
        other += entry.text.find("successfully delivered") == std::string::npos &&
                 entry.text.find("spooled message") == std::string::npos;
    EXPECT_LE(other, 3 + 2u * kConnections);

    // Nothing lost: each subject is at the server at least once, and once
    // unless an attempt was cut after its text went out.
    std::set<std::string> subjects;
    std::size_t copies = 0;
    const std::regex subject("\\nSubject: (Batch \\d+)\\r?\\n");
    for (const auto& file : std::filesystem::directory_iterator(scratch.Path())) {
        if (file.path().extension() != ".data")
            continue;
        std::smatch found;
        const std::string data = ReadFile(file.path().string());
        if (std::regex_search(data, found, subject)) {
            subjects.insert(found[1]);
            ++copies;
        }
    }
    EXPECT_EQ(subjects.size(), kBatch);
    EXPECT_LE(copies - subjects.size(), static_cast<std::size_t>(kConnections));
}

INSTANTIATE_TEST_SUITE_P(Spans, DeadRelay,
                         testing::Values(DownSpan{"TwentySeconds", 20}, DownSpan{"TwoRetryWaits", 130}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace mailagent::test
