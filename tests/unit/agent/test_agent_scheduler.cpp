// The scheduling parts alone, on a clock the tests move. The scheduler:
// which message a pass takes, the expiry before the retry wait, a Flush
// lifting the wait once, threads above the session count, the status of what
// goes back. The per-server session counts and the login gate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "DeliveryScheduler.h"
#include "LoginGate.h"
#include "ServerSessions.h"
#include "mailagent.h"

namespace mailagent {
namespace {

using Kind = DeliveryScheduler::Next::Kind;

class Scheduler : public ::testing::Test {
protected:
    // Queues message `id` through the store's way in, as a load does.
    void Load(std::uint32_t id, std::time_t lastAttempt = 0)
    {
        std::vector<LoadedMessage> loaded;
        loaded.push_back({std::make_unique<SpooledMessage>()});
        loaded.back().message->SetId(id);
        if (lastAttempt != 0)
            loaded.back().message->MarkAttempt(lastAttempt);
        scheduler_.AddLoaded(loaded, id - 1, id);
    }

    std::int32_t StatusOf(std::uint32_t id) const { return status_.Get(id).value_or(-1); }

    MovableClock clock_;
    StatusTable status_;
    DeliveryScheduler scheduler_{clock_, status_};
};

TEST_F(Scheduler, TakesInQueueOrderAndNothingFromAnEmptyQueue)
{
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None);
    Load(1);
    Load(2);
    EXPECT_EQ(StatusOf(1), kStatusWaiting);
    auto first = scheduler_.TakeNext(0);
    ASSERT_EQ(first.kind, Kind::Due);
    EXPECT_EQ(first.message->GetId(), 1u);
    ASSERT_TRUE(scheduler_.PutBack(std::move(first.message), false));
    EXPECT_EQ(scheduler_.TakeNext(0).message->GetId(), 2u);
    EXPECT_EQ(scheduler_.TakeNext(0).message->GetId(), 1u) << "put back behind the others";
    EXPECT_FALSE(scheduler_.HasWaiting());
}

TEST_F(Scheduler, AThreadAboveTheSessionCountTakesNothing)
{
    scheduler_.SetSessions(2);
    Load(1);
    EXPECT_EQ(scheduler_.TakeNext(2).kind, Kind::None);
    EXPECT_EQ(scheduler_.TakeNext(1).kind, Kind::Due);
}

// Each case: seconds since the first attempt, the expiry in hours, whether
// a Flush came, and what the pass makes of it.
TEST_F(Scheduler, ExpiryComesBeforeTheRetryWaitWhichOnlyAFlushLifts)
{
    struct Case {
        const char* name;
        std::time_t secondsSinceAttempt;
        std::int32_t hours;
        bool flushed;
        Kind kind;
    };
    const Case cases[] = {
        {"never attempted", -1, 0, false, Kind::Due},
        {"tried 59 s ago", 59, 24, false, Kind::NotYet},
        {"tried 60 s ago", 60, 24, false, Kind::Due},
        {"tried 59 s ago, flushed", 59, 24, true, Kind::Due},
        {"tried 1 s ago, 0 hours", 1, 0, false, Kind::Expired},
        {"tried 24 h ago, 24 hours", 24 * 3600, 24, false, Kind::Expired},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler_.SetExpiration(c.hours);
        ++id;
        Load(id, c.secondsSinceAttempt < 0 ? 0 : clock_.Now() - c.secondsSinceAttempt);
        if (c.flushed)
            scheduler_.Flush();
        const auto next = scheduler_.TakeNext(0);
        EXPECT_EQ(next.kind, c.kind);
        ASSERT_NE(next.message, nullptr);
        EXPECT_EQ(next.message->GetId(), id);
    }
}

TEST_F(Scheduler, AFlushLiftsTheWaitOnce)
{
    Load(1, clock_.Now());
    scheduler_.Flush();
    auto next = scheduler_.TakeNext(0);
    ASSERT_EQ(next.kind, Kind::Due);
    ASSERT_TRUE(scheduler_.PutBack(std::move(next.message), true));
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::NotYet);
}

// A message put back until its server's next try is not taken before it,
// unless the hold is lifted (the server answered) or a Flush came.
TEST_F(Scheduler, AHeldMessageWaitsUntilItsTimeOrUntilTheHoldIsLifted)
{
    for (const bool lift : {false, true}) {
        Load(1);
        auto taken = scheduler_.TakeNext(0);
        ASSERT_EQ(taken.kind, Kind::Due);
        const std::time_t until = clock_.Now() + 30;
        ASSERT_TRUE(scheduler_.PutBack(std::move(taken.message), true, until));
        clock_.Advance(std::chrono::seconds(29));
        taken = scheduler_.TakeNext(0);
        ASSERT_EQ(taken.kind, Kind::NotYet) << "taken before its hold ended";
        ASSERT_TRUE(scheduler_.PutBack(std::move(taken.message), true));
        if (lift)
            scheduler_.LiftHolds();
        else
            clock_.Advance(std::chrono::seconds(1));
        taken = scheduler_.TakeNext(0);
        EXPECT_EQ(taken.kind, Kind::Due) << (lift ? "lifted" : "ended");
        EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None);
    }
}

TEST_F(Scheduler, ARemovedMessageLeavesTheQueueAndReadsFailed)
{
    Load(1);
    Load(2);
    scheduler_.Remove(1);
    EXPECT_EQ(StatusOf(1), kStatusFailed);
    EXPECT_EQ(scheduler_.TakeNext(0).message->GetId(), 2u);
    EXPECT_FALSE(scheduler_.HasWaiting());
}

// A Spool's id reads waiting, unless a thread loaded and settled it first.
TEST_F(Scheduler, ASpooledIdKeepsTheStatusALoadGaveIt)
{
    scheduler_.Spooled(1);
    EXPECT_EQ(StatusOf(1), kStatusWaiting);
    Load(2);
    status_.Set(2, kStatusDelivered);
    scheduler_.Spooled(2);
    EXPECT_EQ(StatusOf(2), kStatusDelivered);
}

TEST_F(Scheduler, AStopEndsTheWaitOfEveryThread)
{
    scheduler_.BeginThreads();
    EXPECT_FALSE(scheduler_.StopRequested());
    scheduler_.RequestStop(std::chrono::milliseconds(0));
    EXPECT_TRUE(scheduler_.StopRequested());
    EXPECT_FALSE(scheduler_.WaitForNextPass(0)) << "no wait once a stop is asked for";
    scheduler_.BeginThreads();
    EXPECT_FALSE(scheduler_.StopRequested());
}

// A server that turned a connection away while two others ran takes two for
// kFewerSessionsSeconds; a thread's own idle connection is not counted
// against it; then the full count is tried again.
TEST(ServerSessionsTest, ABusyServerGetsFewerSessionsForAWhile)
{
    MovableClock clock;
    ServerSessions servers(clock);
    std::string a, b, c, d;
    ASSERT_TRUE(servers.Take("relay", a));
    ASSERT_TRUE(servers.Take("relay", b));
    ASSERT_TRUE(servers.Take("relay", c));
    EXPECT_TRUE(servers.Lower("relay")) << "two others run";
    servers.Release("relay", false, c);
    EXPECT_FALSE(servers.Take("relay", d)) << "two run, two allowed";
    servers.Release("relay", true, b);
    EXPECT_EQ(b, "relay");
    EXPECT_TRUE(servers.Take("relay", b)) << "its own idle connection is not another";
    EXPECT_TRUE(b.empty());
    EXPECT_FALSE(servers.Take("relay", d));
    EXPECT_TRUE(servers.Take("other.test", d)) << "other servers are not held back";
    clock.Advance(std::chrono::seconds(kFewerSessionsSeconds));
    EXPECT_TRUE(servers.Take("relay", c));
}

TEST(ServerSessionsTest, TheOnlySessionToAServerIsNeverLowered)
{
    MovableClock clock;
    ServerSessions servers(clock);
    std::string idle;
    ASSERT_TRUE(servers.Take("relay", idle));
    EXPECT_FALSE(servers.Lower("relay"));
}

TEST(LoginGateTest, OneLoginAtATimeUntilOnePasses)
{
    MovableClock clock;
    LoginGate gate(clock);
    bool first = false;
    bool second = false;
    ASSERT_TRUE(gate.TakeTurn(first));
    EXPECT_TRUE(first);
    EXPECT_FALSE(gate.TakeTurn(second)) << "another session has the turn";
    gate.EndTurn();
    ASSERT_TRUE(gate.TakeTurn(second));
    gate.Passed();
    gate.EndTurn();
    bool any = true;
    EXPECT_TRUE(gate.TakeTurn(any));
    EXPECT_FALSE(any) << "once a login passed, no turns";
}

TEST(LoginGateTest, ARefusalHoldsLoginsTenMinutesAndNewSettingsLiftIt)
{
    MovableClock clock;
    LoginGate gate(clock);
    EXPECT_FALSE(gate.Held());
    gate.Passed();
    gate.Refused();
    EXPECT_TRUE(gate.Held());
    bool taken = false;
    EXPECT_TRUE(gate.TakeTurn(taken));
    EXPECT_TRUE(taken) << "the password that passed may have changed: turns again";
    gate.EndTurn();
    clock.Advance(std::chrono::seconds(kLoginRetryWaitSeconds - 1));
    EXPECT_TRUE(gate.Held());
    clock.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(gate.Held());
    gate.Refused();
    gate.Reset();
    EXPECT_FALSE(gate.Held());
}

}  // namespace
}  // namespace mailagent
