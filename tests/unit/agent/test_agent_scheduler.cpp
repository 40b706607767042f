// The scheduling parts alone, on a clock the tests move. The scheduler:
// which message a pass takes, the expiry before the retry wait, a Flush
// lifting the wait once, threads above the session count, the status of what
// goes back, and when sleeping threads wake: at a Spool, at the earliest due
// time and not before. The per-server session counts and the login gate.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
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

    // Moves the clock and waits until `sleepers` waits have looked at the new time.
    void AdvanceSeen(std::chrono::milliseconds step, std::uint64_t sleepers)
    {
        const std::uint64_t looks = clock_.Looks();
        clock_.Advance(step);
        while (clock_.Looks() < looks + sleepers)
            std::this_thread::yield();
    }

    // A thread's wait for its next pass, run on a thread of its own.
    std::future<bool> SleepFor(std::size_t index)
    {
        return std::async(std::launch::async, [this, index] { return scheduler_.WaitForNextPass(index, std::nullopt); });
    }

    void UntilSleeping(std::uint64_t waits)
    {
        while (clock_.WaitsBegun() < waits)
            std::this_thread::yield();
    }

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
    EXPECT_FALSE(scheduler_.HasDue());
}

TEST_F(Scheduler, AThreadAboveTheSessionCountTakesNothing)
{
    scheduler_.SetSessions(2);
    Load(1);
    EXPECT_EQ(scheduler_.TakeNext(2).kind, Kind::None);
    EXPECT_EQ(scheduler_.TakeNext(1).kind, Kind::Due);
}

// Each case: seconds since the first attempt, the expiry in hours, whether
// a Flush came, and what a pass takes now and one second later.
TEST_F(Scheduler, ExpiryComesBeforeTheRetryWaitWhichOnlyAFlushLifts)
{
    struct Case {
        const char* name;
        std::time_t secondsSinceAttempt;
        std::int32_t hours;
        bool flushed;
        Kind now;
        Kind secondLater;
    };
    const Case cases[] = {
        {"never attempted", -1, 0, false, Kind::Due, Kind::None},
        {"tried 59 s ago", 59, 24, false, Kind::None, Kind::Due},
        {"tried 58 s ago", 58, 24, false, Kind::None, Kind::None},
        {"tried 60 s ago", 60, 24, false, Kind::Due, Kind::None},
        {"tried 59 s ago, flushed", 59, 24, true, Kind::Due, Kind::None},
        {"tried 1 s ago, 0 hours", 1, 0, false, Kind::Expired, Kind::None},
        {"tried 24 h ago, 24 hours", 24 * 3600, 24, false, Kind::Expired, Kind::None},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler_.Clear();
        scheduler_.SetExpiration(c.hours);
        ++id;
        Load(id, c.secondsSinceAttempt < 0 ? 0 : clock_.Now() - c.secondsSinceAttempt);
        if (c.flushed)
            scheduler_.Flush();
        const auto now = scheduler_.TakeNext(0);
        EXPECT_EQ(now.kind, c.now);
        if (c.now != Kind::None) {
            ASSERT_NE(now.message, nullptr);
            EXPECT_EQ(now.message->GetId(), id);
        }
        clock_.Advance(std::chrono::seconds(1));
        EXPECT_EQ(scheduler_.TakeNext(0).kind, c.secondLater);
    }
}

TEST_F(Scheduler, AFlushLiftsTheWaitOnce)
{
    Load(1, clock_.Now());
    scheduler_.Flush();
    auto next = scheduler_.TakeNext(0);
    ASSERT_EQ(next.kind, Kind::Due);
    next.message->MarkAttempt(clock_.Now());
    ASSERT_TRUE(scheduler_.PutBack(std::move(next.message), true));
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None);
    clock_.Advance(std::chrono::seconds(kRetryWaitSeconds));
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::Due);
}

// A hold put on a message (a login hold, a dead server) keeps it past its
// retry wait; new settings lift it.
TEST_F(Scheduler, AMessageHeldUntilALaterTimeGoesThenOrWhenTheHoldsAreLifted)
{
    Load(1);
    auto next = scheduler_.TakeNext(0);
    ASSERT_TRUE(scheduler_.PutBack(std::move(next.message), true, clock_.Now() + 600));
    clock_.Advance(std::chrono::seconds(599));
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None);
    scheduler_.LiftHolds();
    next = scheduler_.TakeNext(0);
    ASSERT_EQ(next.kind, Kind::Due);
    ASSERT_TRUE(scheduler_.PutBack(std::move(next.message), true, clock_.Now() + 600));
    clock_.Advance(std::chrono::seconds(600));
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::Due);
}

// One that waits for a session goes when another session ends, or at its
// latest time.
TEST_F(Scheduler, AMessageWaitingForASessionGoesWhenOneEnds)
{
    Load(1);
    Load(2);
    Load(3);
    ASSERT_TRUE(scheduler_.PutBackUntilSessionFreed(scheduler_.TakeNext(0).message, "a", clock_.Now() + 60));
    ASSERT_TRUE(scheduler_.PutBackUntilSessionFreed(scheduler_.TakeNext(0).message, "a", clock_.Now() + 61));
    ASSERT_TRUE(scheduler_.PutBackUntilSessionFreed(scheduler_.TakeNext(0).message, "b", clock_.Now() + 61));
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None);
    clock_.Advance(std::chrono::seconds(60));
    EXPECT_EQ(scheduler_.TakeNext(0).message->GetId(), 1u) << "its latest time came";
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None);
    scheduler_.OfferParked("b");
    EXPECT_EQ(scheduler_.TakeNext(0).message->GetId(), 3u) << "offered to a kept connection to its server";
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None);
    scheduler_.SessionFreed();
    EXPECT_EQ(scheduler_.TakeNext(0).message->GetId(), 2u);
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
        EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None) << "taken before its hold ended";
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
    EXPECT_FALSE(scheduler_.HasDue());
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
    scheduler_.BeginThreads(nullptr);
    EXPECT_FALSE(scheduler_.StopRequested());
    scheduler_.RequestStop(std::chrono::milliseconds(0));
    EXPECT_TRUE(scheduler_.StopRequested());
    EXPECT_FALSE(scheduler_.WaitForNextPass(0, std::nullopt)) << "no wait once a stop is asked for";
    scheduler_.BeginThreads(nullptr);
    EXPECT_FALSE(scheduler_.StopRequested());

    Load(1, clock_.Now());
    ASSERT_TRUE(scheduler_.TakeLoadDue());
    std::future<bool> sleeping = SleepFor(0);
    UntilSleeping(1);
    scheduler_.RequestStop(std::chrono::milliseconds(0));
    EXPECT_FALSE(sleeping.get()) << "a sleeping thread is told to end";
    EXPECT_EQ(scheduler_.WakeUps(), 0u);
}

// Records the threads the scheduler asks for, without starting any.
class CountingStarter final : public ThreadStarter {
public:
    bool StartThread(std::size_t index) override
    {
        started.push_back(index);
        return !failing;
    }
    std::vector<std::size_t> started;
    bool failing = false;
};

// A thread is asked for only for work no thread can take: one for a Spool
// coming or a message due later where none runs, another only for more work
// than threads on their way to it, none above the session count, none
// before BeginThreads or after the stop; a start that fails is asked again.
TEST_F(Scheduler, StartsAThreadOnlyForWorkNoThreadCanTake)
{
    CountingStarter starter;
    scheduler_.SetSessions(2);
    Load(1, clock_.Now());
    EXPECT_TRUE(starter.started.empty()) << "before BeginThreads";
    ASSERT_TRUE(scheduler_.TakeLoadDue());

    scheduler_.BeginThreads(&starter);
    scheduler_.Spooling();
    EXPECT_EQ(starter.started, std::vector<std::size_t>{0}) << "started while the Spool commits";
    scheduler_.Spooled(2);
    EXPECT_EQ(starter.started.size(), 1u) << "the one started takes it";
    ASSERT_TRUE(scheduler_.TakeLoadDue()) << "its load";
    Load(2);
    EXPECT_EQ(starter.started.size(), 1u) << "one message, one thread on its way to it";
    Load(3);
    EXPECT_EQ(starter.started, (std::vector<std::size_t>{0, 1})) << "more work than takers";
    Load(4);
    EXPECT_EQ(starter.started.size(), 2u) << "not above the session count";
    EXPECT_EQ(scheduler_.ThreadsStarted(), 2u);
    scheduler_.RequestStop(std::chrono::milliseconds(0));
    scheduler_.SetSessions(3);
    scheduler_.Spooling();
    EXPECT_EQ(starter.started.size(), 2u) << "none after the stop";
}

TEST_F(Scheduler, AMessageDueLaterStartsTheFirstThreadAndAFailedStartIsAskedAgain)
{
    CountingStarter starter;
    starter.failing = true;
    scheduler_.BeginThreads(&starter);
    ASSERT_TRUE(scheduler_.TakeLoadDue());
    Load(1, clock_.Now());
    EXPECT_EQ(starter.started, std::vector<std::size_t>{0}) << "one thread holds the timer";
    EXPECT_EQ(scheduler_.ThreadsStarted(), 0u);
    starter.failing = false;
    scheduler_.Spooled(2);
    EXPECT_EQ(starter.started, (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(scheduler_.ThreadsStarted(), 1u);
    scheduler_.StoreChanged();
    EXPECT_EQ(starter.started.size(), 2u) << "a change told by the store needs no second thread";
    scheduler_.RequestStop(std::chrono::milliseconds(0));
}

// A thread sleeps while the only message waits for its retry; a Spool wakes
// it at once, with the clock standing still, to load the new message.
TEST_F(Scheduler, ASpoolIntoAQueueWithAWaitingMessageWakesASleepingThread)
{
    scheduler_.SetSessions(1);
    Load(1, clock_.Now());
    ASSERT_TRUE(scheduler_.TakeLoadDue()) << "the first pass loads";
    EXPECT_FALSE(scheduler_.TakeLoadDue());
    std::future<bool> sleeping = SleepFor(0);
    UntilSleeping(1);
    const std::time_t spooledAt = clock_.Now();
    scheduler_.Spooled(2);
    EXPECT_TRUE(sleeping.get());
    EXPECT_EQ(clock_.Now(), spooledAt);
    EXPECT_EQ(scheduler_.WakeUps(), 1u);
    EXPECT_TRUE(scheduler_.TakeLoadDue()) << "the woken thread reads the store";
    Load(2);
    auto next = scheduler_.TakeNext(0);
    ASSERT_EQ(next.kind, Kind::Due);
    EXPECT_EQ(next.message->GetId(), 2u) << "ahead of the one waiting for its retry";
}

// Four sleeping threads, a thousand messages whose retries come 10 to 59 s
// from now, the first at 10 s: no thread wakes on any of the clock's moves
// before it is due, and then one does, for that message.
TEST_F(Scheduler, ThreadsSleepUntilTheEarliestMessageIsDue)
{
    constexpr std::size_t kThreads = 4;
    constexpr std::uint32_t kMessages = 1000;
    scheduler_.SetSessions(kThreads);
    const std::time_t start = clock_.Now();
    Load(1, start - 50);
    for (std::uint32_t id = 2; id <= kMessages; ++id)
        Load(id, start - 49 + static_cast<std::time_t>(id % 49));
    ASSERT_TRUE(scheduler_.TakeLoadDue());
    std::vector<std::future<bool>> sleeping;
    for (std::size_t index = 0; index < kThreads; ++index)
        sleeping.push_back(SleepFor(index));
    UntilSleeping(kThreads);
    for (int second = 1; second < 10; ++second) {
        AdvanceSeen(std::chrono::seconds(1), kThreads);
        EXPECT_EQ(scheduler_.WakeUps(), 0u) << second << " s";
    }
    clock_.Advance(std::chrono::seconds(1));
    auto woken = sleeping.end();
    for (int look = 0; look < 10'000 && woken == sleeping.end(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        woken = std::find_if(sleeping.begin(), sleeping.end(), [](std::future<bool>& result) {
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }
    ASSERT_NE(woken, sleeping.end());
    EXPECT_TRUE(woken->get());
    auto next = scheduler_.TakeNext(0);
    ASSERT_EQ(next.kind, Kind::Due);
    EXPECT_EQ(next.message->GetId(), 1u);
    EXPECT_EQ(scheduler_.TakeNext(0).kind, Kind::None);
    EXPECT_EQ(scheduler_.WakeUps(), 1u) << "one message came due: one thread woke";
    scheduler_.RequestStop(std::chrono::milliseconds(0));
    for (auto& result : sleeping) {
        if (result.valid()) {
            EXPECT_FALSE(result.get());
        }
    }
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
