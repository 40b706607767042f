// The connect race (Happy Eyeballs) on loopback: an address that never
// answers (a listener with a full backlog on ::1) holds the next one back by
// the attempt delay only, a refusal by nothing; the first to connect wins and
// the others are closed; the deadline and a stop end the whole race.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "ConnectRace.h"
#include "LoopbackEndpoint.h"
#include "SilentListener.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using End = ConnectAttempt::End;

// Generous: loopback connects take microseconds, the bound only catches a
// race that waited for something it should not have.
constexpr auto kPromptly = 200ms;
// Used by a race that should end by other means, so a race that ran into it would overshoot the
// much tighter time checks in the tests.
constexpr auto kLimit = 5s;

// A plain listener on 127.0.0.1 that the kernel completes connections to.
class Listener {
public:
    Listener()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname reads this as the size of the buffer and overwrites it with the size of the
        // address, so it must be set before the call.
        socklen_t length = sizeof address;
        // The port is still zero here, which lets the kernel pick a free one; getsockname below
        // reads back which. The checks are EXPECT because the fatal ASSERT macros return from the
        // function and cannot be used in a constructor.
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Nothing here calls accept: a completed connection simply waits in the backlog, which is
        // enough for the client's connect to succeed.
        EXPECT_EQ(::listen(socket_, 8), 0);
        EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(socket_); }
    Endpoint At() const { return test::LoopbackEndpoint(port_); }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// 127.0.0.1 at a port nothing listens on (bound, never listening).
class RefusingPort {
public:
    RefusingPort()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Binding reserves the port for as long as this object lives, so no other process can
        // start listening there. Without a listen call the kernel answers a connect with a
        // refusal.
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(socket_); }
    Endpoint At() const { return test::LoopbackEndpoint(port_); }

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// The address has to be the one the listener was built with, "::1" in these tests. It also puts
// the silent address in another family than Listener, so the local address of the winning
// connection tells the two apart.
Endpoint Silent(const test::SilentListener& listener)
{
    return test::LoopbackEndpoint(listener.Port(), "::1");
}

// The members are initialised in the order they are declared, and each needs the one before it:
// the token comes from the stop source, and the connection is built on the cancel signal.
// Reordering them would use a member before it exists.
struct Race {
    std::stop_source stop;
    CancelSignal cancel{stop.get_token()};
    TcpConnection connection{cancel};

    // The limit is turned into a deadline at the call, so time spent before Run does not count
    // against it.
    RaceResult Run(const std::vector<Endpoint>& endpoints, std::chrono::milliseconds limit = kLimit)
    {
        return ConnectRace(connection, endpoints, DeadlineAfter(limit));
    }
};

TEST(ConnectRace, AnAddressThatNeverAnswersHoldsTheNextBackByTheAttemptDelayOnly)
{
    const test::SilentListener blackhole("::1");
    const Listener working;
    Race race;
    // Taken after the listeners are set up, so their cost is not counted in the race's time.
    const auto began = std::chrono::steady_clock::now();
    const RaceResult result = race.Run({Silent(blackhole), working.At()});
    const auto took = std::chrono::steady_clock::now() - began;

    // Fatal checks on the winner and the size come first, because the lines below index into the
    // attempts and would read past the end of a shorter list.
    ASSERT_EQ(result.winner, 1u);
    ASSERT_EQ(result.attempts.size(), 2u);
    EXPECT_EQ(result.attempts[0].index, 0u);
    EXPECT_EQ(result.attempts[0].end, End::kAbandoned) << "closed once the other connected";
    EXPECT_EQ(result.attempts[1].index, 1u);
    EXPECT_EQ(result.attempts[1].end, End::kConnected);
    // The lower bound shows that the second address did wait for the silent one, the upper bound
    // that it waited for one attempt delay and not for the first attempt to end.
    EXPECT_GE(result.attempts[1].startedAfter, kConnectionAttemptDelay);
    EXPECT_LT(result.attempts[1].startedAfter, kConnectionAttemptDelay + kPromptly);
    EXPECT_LT(took, kConnectionAttemptDelay + kPromptly);
    EXPECT_TRUE(race.connection.IsOpen());
    // An IPv4 local address shows that the connection kept the second socket; had it kept the
    // abandoned one, the address would be "::1".
    EXPECT_EQ(race.connection.LocalEndpoint().Address(), "127.0.0.1");
}

TEST(ConnectRace, ARefusalMovesOnAtOnce)
{
    const RefusingPort refusing;
    const RefusingPort alsoRefusing;
    const Listener working;
    Race race;
    // Two refusals in a row show that moving on at once is not special to the first address. Each
    // port stays bound until the test ends, so neither can start to answer.
    const RaceResult result = race.Run({refusing.At(), alsoRefusing.At(), working.At()});

    ASSERT_EQ(result.winner, 2u) << "delivered on the third";
    ASSERT_EQ(result.attempts.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(result.attempts[i].index, i);
        EXPECT_EQ(result.attempts[i].end, End::kFailed);
        EXPECT_EQ(result.attempts[i].reason, "Connection refused");
        // A refusal comes from a socket that was made and tried, unlike the address without a
        // family in the last test of this suite, which sets this flag.
        EXPECT_FALSE(result.attempts[i].noSocket);
    }
    // The time counts from the start of the race, so it covers both refusals: waiting after either
    // one would already put the third start at one full delay or later.
    EXPECT_LT(result.attempts[2].startedAfter, kConnectionAttemptDelay) << "no attempt delay after a refusal";
}

TEST(ConnectRace, TheFirstThatConnectsWinsAndTheRestAreNeverStarted)
{
    const Listener first;
    const Listener second;
    Race race;
    // Both addresses would accept, so the order of the list decides: the first connects well
    // within the attempt delay, before the second is due.
    const RaceResult result = race.Run({first.At(), second.At()});
    ASSERT_EQ(result.winner, 0u);
    // An address that was not started leaves no entry, so the length of the list is the number of
    // attempts made and not the number of addresses given.
    ASSERT_EQ(result.attempts.size(), 1u);
    EXPECT_EQ(result.attempts[0].end, End::kConnected);
}

TEST(ConnectRace, EveryAddressFailingGivesNoWinnerAndEachReason)
{
    const RefusingPort refusing;
    const RefusingPort alsoRefusing;
    Race race;
    const RaceResult result = race.Run({refusing.At(), alsoRefusing.At()});
    EXPECT_FALSE(result.winner);
    ASSERT_EQ(result.attempts.size(), 2u);
    EXPECT_EQ(result.attempts[1].reason, "Connection refused");
    EXPECT_FALSE(race.connection.IsOpen());

    // An empty list is a valid input that ends with no attempts. It runs on the same Race as
    // above, so a connection left closed by a failed race can be used again.
    EXPECT_TRUE(race.Run({}).attempts.empty());
}

TEST(ConnectRace, TheDeadlineBoundsTheWholeRace)
{
    const test::SilentListener one("::1");
    const test::SilentListener two("::1");
    Race race;
    // The limit must be longer than the attempt delay, or the second address would not be started
    // and the list would hold one attempt instead of two.
    constexpr auto limit = 600ms;
    const auto began = std::chrono::steady_clock::now();
    const RaceResult result = race.Run({Silent(one), Silent(two)}, limit);
    const auto took = std::chrono::steady_clock::now() - began;

    EXPECT_FALSE(result.winner);
    ASSERT_EQ(result.attempts.size(), 2u);
    // Both attempts end with the same reason although the second started later: they share one
    // deadline, and neither counts as abandoned, since no other address won.
    for (const ConnectAttempt& attempt : result.attempts) {
        EXPECT_EQ(attempt.end, End::kFailed);
        EXPECT_EQ(attempt.reason, "timed out");
    }
    EXPECT_GE(took, limit);
    // With 600 ms for each address in turn the race would take 1200 ms; the bound here is 800 ms.
    EXPECT_LT(took, limit + kPromptly) << "one limit for the race, not one per address";
}

TEST(ConnectRace, AStopEndsThePendingAttempts)
{
    const test::SilentListener blackhole("::1");
    Race race;
    // Declared after the race, so it is destroyed first, and a jthread joins when destroyed. The
    // thread therefore cannot touch the race once it is gone, even if a fatal check leaves the
    // test early.
    std::jthread stopper([&race] {
        std::this_thread::sleep_for(100ms);
        race.stop.request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    const RaceResult result = race.Run({Silent(blackhole)});
    // The stop comes after about 100 ms, so the race has to end before 300 ms. The default limit
    // of 5 s is far away and cannot be what ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms + kPromptly);
    EXPECT_FALSE(result.winner);
    ASSERT_EQ(result.attempts.size(), 1u);
    EXPECT_EQ(result.attempts[0].reason, "cancelled");
}

TEST(ConnectRace, AnAddressOfNoUsableFamilyFailsWithoutAPacket)
{
    const Listener working;
    Race race;
    // A default Endpoint has the family AF_UNSPEC, for which no socket can be made. The attempt is
    // still recorded, so the indexes keep matching the list given and the winner is 1, not 0.
    const RaceResult result = race.Run({Endpoint{}, working.At()});
    ASSERT_EQ(result.winner, 1u);
    ASSERT_EQ(result.attempts.size(), 2u);
    EXPECT_TRUE(result.attempts[0].noSocket);
    // An address that fails locally costs the next one no attempt delay, just as a refusal does
    // not.
    EXPECT_LT(result.attempts[1].startedAfter, kConnectionAttemptDelay);
}

}  // namespace
}  // namespace mailagent
