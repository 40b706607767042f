// Which server a connection may go to: a route marked down lets nobody
// connect until its next try, then exactly one probe, whose word decides for
// all; with the clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Clock.h"
#include "ServerAvailability.h"

namespace mailagent {
namespace {

using Kind = ServerAvailability::Turn::Kind;
using Back = ServerAvailability::Back;
using std::chrono::seconds;

// Walks the routes of one ServerAvailability through free, suspect, marked down and probing. A
// caller asks with Ask and gets Go, Wait or Probe; the holder of a probe hands its ticket back
// through Reached or EndProbe, while a failure goes to Unreachable without a ticket. Ticket 0
// stands for an attempt that holds no probe. Each test gets a new tracker and clock, and time
// moves only through Pass.
constexpr std::time_t kWait = 60;
const std::string kRelay = "server relay.example.test:587";
const std::string kOther = "the mail exchangers of example.org";

class Availability : public testing::Test {
protected:
    void Pass(std::time_t span) { clock_.Advance(seconds(span)); }

    // Must stay declared before servers_, whose initializer takes the clock: members are built in
    // the order of their declaration.
    MovableClock clock_;
    ServerAvailability servers_{clock_, kWait};
};

TEST_F(Availability, ARouteNeverFailedLetsEveryoneGo)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Go);
    EXPECT_EQ(servers_.NextTry(kRelay), 0);
    EXPECT_EQ(servers_.Reached(kRelay, 0), Back::Unchanged) << "a route never down is not told back";
}

TEST_F(Availability, AFailureMarksTheRouteOnceAndHoldsEveryoneUntilTheNextTry)
{
    const std::time_t failedAt = clock_.Now();
    EXPECT_TRUE(servers_.Unreachable(kRelay));
    EXPECT_FALSE(servers_.Unreachable(kRelay)) << "a second failure is not told again";
    EXPECT_EQ(servers_.NextTry(kRelay), failedAt + kWait);
    // One second short of the next try: at 59 of 60 seconds the route still holds everyone.
    Pass(kWait - 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Wait);
    EXPECT_EQ(servers_.Ask(kOther).kind, Kind::Go) << "another route is not held";
}

TEST_F(Availability, OneProbeAtTheNextTryAndItsFailurePutsTheNextOneAWaitLater)
{
    servers_.Unreachable(kRelay);
    // Exactly the wait, not a second more: the moment of the next try already counts as due.
    Pass(kWait);
    const ServerAvailability::Turn probe = servers_.Ask(kRelay);
    ASSERT_EQ(probe.kind, Kind::Probe);
    EXPECT_NE(probe.ticket, 0u);
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Wait) << "the others wait for the probe's word";
    // With a probe out, this failure counts as its word. The next try moves from second 60 to
    // second 120, which the checks below meet from both sides, at 119 and at 120.
    EXPECT_FALSE(servers_.Unreachable(kRelay)) << "a failed probe is no new mark";
    EXPECT_FALSE(servers_.EndProbe(kRelay, probe.ticket)) << "its word was had";
    EXPECT_EQ(servers_.NextTry(kRelay), clock_.Now() + kWait);
    Pass(kWait - 1);
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Wait);
    Pass(1);
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Probe);
}

TEST_F(Availability, AProbeThatReachesTheServerLetsEveryoneGoAndIsToldOnce)
{
    servers_.Unreachable(kRelay);
    Pass(kWait);
    const ServerAvailability::Turn probe = servers_.Ask(kRelay);
    ASSERT_EQ(probe.kind, Kind::Probe);
    // Ticket 0 does not match the probe under way, so the mark stays and the probe is still
    // awaited.
    EXPECT_EQ(servers_.Reached(kRelay, 0), Back::Unchanged) << "an attempt begun before the mark lifted it";
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Wait);
    EXPECT_EQ(servers_.Reached(kRelay, probe.ticket), Back::Told);
    EXPECT_EQ(servers_.Reached(kRelay, probe.ticket), Back::Unchanged);
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Go);
    EXPECT_EQ(servers_.NextTry(kRelay), 0);
    EXPECT_TRUE(servers_.Unreachable(kRelay)) << "down again after it was back is a new mark";
}

TEST_F(Availability, AProbeEndedWithoutAWordHandsTheTurnOnAndAStaleTicketChangesNothing)
{
    servers_.Unreachable(kRelay);
    Pass(kWait);
    const ServerAvailability::Turn first = servers_.Ask(kRelay);
    ASSERT_EQ(first.kind, Kind::Probe);
    // True means the probe was still open and is now given back. The clock has not moved, so the
    // next Ask can probe only because the turn was handed on.
    EXPECT_TRUE(servers_.EndProbe(kRelay, first.ticket));
    const ServerAvailability::Turn second = servers_.Ask(kRelay);
    ASSERT_EQ(second.kind, Kind::Probe) << "the next caller probes at once";
    EXPECT_NE(second.ticket, first.ticket);
    EXPECT_FALSE(servers_.EndProbe(kRelay, first.ticket));
    // Had the stale ticket closed the second probe, this Ask would get a Probe instead.
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Wait) << "the first probe's ticket ended the second";
}

TEST_F(Availability, AnAttemptBegunBeforeTheMarkDoesNotPutTheNextTryOff)
{
    const std::time_t markedAt = clock_.Now();
    servers_.Unreachable(kRelay);
    Pass(10);
    // No probe is out here, so a failure at second 10 leaves the next try at 60 rather than moving
    // it to 70.
    EXPECT_FALSE(servers_.Unreachable(kRelay));
    EXPECT_EQ(servers_.NextTry(kRelay), markedAt + kWait);
}

TEST_F(Availability, ALostConnectionMakesTheNextOneAProbeWithoutMarkingTheRouteDown)
{
    servers_.Suspect(kRelay);
    const ServerAvailability::Turn probe = servers_.Ask(kRelay);
    ASSERT_EQ(probe.kind, Kind::Probe) << "no retry wait for a suspect route";
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Wait);
    // Unlike on a marked route, success without the probe's ticket is enough to clear a suspicion.
    EXPECT_EQ(servers_.Reached(kRelay, 0), Back::Quietly) << "a suspect route back is nothing to tell";
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Go);

    servers_.Suspect(kRelay);
    ASSERT_EQ(servers_.Ask(kRelay).kind, Kind::Probe);
    // True although a probe was out: the route was only suspect, so this is its first mark.
    EXPECT_TRUE(servers_.Unreachable(kRelay)) << "the probe's failure is the mark, told once";
    servers_.Suspect(kRelay);
    EXPECT_EQ(servers_.NextTry(kRelay), clock_.Now() + kWait) << "a later loss does not lift the mark";
    Pass(kWait);
    const ServerAvailability::Turn next = servers_.Ask(kRelay);
    ASSERT_EQ(next.kind, Kind::Probe);
    EXPECT_EQ(servers_.Reached(kRelay, next.ticket), Back::Told);
}

TEST_F(Availability, AFlushProbesEveryMarkedRouteAtOnce)
{
    servers_.Unreachable(kRelay);
    servers_.Unreachable(kOther);
    // The clock still stands at the moment of the marks, so without this call both routes would
    // hold for the full 60 seconds.
    servers_.ProbeNow();
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Probe);
    EXPECT_EQ(servers_.Ask(kRelay).kind, Kind::Wait);
    EXPECT_EQ(servers_.Ask(kOther).kind, Kind::Probe);
}

TEST_F(Availability, ThreadsAskingAtOnceGetOneProbe)
{
    servers_.Unreachable(kRelay);
    Pass(kWait);
    std::atomic<int> probes{0};
    std::atomic<int> waits{0};
    std::vector<std::thread> threads;
    // Eight threads ask 100 times each, 800 asks in all. Nobody reports the probe's word and the
    // clock stands still, so one ask gets the probe and the other 799 wait.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                // Asked once and kept, since a second Ask would take another turn. The conditional
                // below picks one of the two atomics itself, so the increment is atomic.
                const Kind kind = servers_.Ask(kRelay).kind;
                (kind == Kind::Probe ? probes : waits)++;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(waits.load(), 799);
}

}  // namespace
}  // namespace mailagent
