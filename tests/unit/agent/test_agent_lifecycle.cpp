// The agent's interface without delivery: Init, the states it moves through,
// Spool, GetStatus, Destroy, and what each of them logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

// A port on which nothing listens, so that any delivery the thread tries
// fails at once and the message stays queued.
constexpr std::uint16_t kClosedPort = 1;

AgentSettings MailOn()
{
    return LoopbackSettings(kClosedPort);
}

class AgentLifecycle : public ::testing::Test {
protected:

    TempSettingsStore store_;
    CapturingLog log_;
    // Held still: after its first failed attempt the thread idles until the
    // end of the test, as no poll interval ever passes.
    MovableClock clock_;
};

TEST_F(AgentLifecycle, MovesThroughCreatedRunningAndStopped)
{
    AgentHandle agent = MakeAgent(&log_, clock_);
    EXPECT_EQ(agent->IsReady(), -1) << "created";

    TempSettingsStore::Write(MailOn());
    ASSERT_EQ(agent->Init(), 0);
    EXPECT_EQ(agent->IsReady(), 0) << "running";

    AgentSettings off = MailOn();
    off.useMailer = false;
    TempSettingsStore::Write(off);
    ASSERT_EQ(agent->Init(), 0);
    EXPECT_EQ(agent->IsReady(), -1) << "stopped";
    std::uint32_t id = 0;
    EXPECT_EQ(agent->Spool(SmallMessage(), id), -1) << "stopped refuses";

    TempSettingsStore::Write(MailOn());
    ASSERT_EQ(agent->Init(), 0);
    EXPECT_EQ(agent->IsReady(), 0) << "running again";
    EXPECT_EQ(agent->Spool(SmallMessage(), id), 0);
}

// The threads of this process, as the kernel lists them. A sanitizer's
// runtime starts a helper thread of its own on the first thread creation, so
// one thread is started and ended first to have that helper counted already.
std::size_t ThreadCount()
{
    static const bool runtimeSettled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeSettled;
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The queue store's committer and the watch on what other processes do to
// the queue: the threads an agent runs with mail on besides delivery's.
constexpr std::size_t kQueueThreads = 2;

// A delivery thread starts for work no running one is free to take: none
// for an empty queue, one for one message, one per message while each
// stalls in its dialogue up to "Connections", and more when the count is
// raised while work waits. None ends before delivery stops, so that no
// attempt in progress is cut short by a lowered count.
TEST_F(AgentLifecycle, DeliveryThreadsStartAsWorkComesUpToTheSessionCount)
{
    constexpr std::size_t kMessages = 7;
    ServerLimits limits;
    limits.concurrent = true;
    ScriptedSmtpServer server(std::vector<ServerScript>(kMessages, ServerScript{StallAt()}), limits);
    TempSettingsStore::Write(LoopbackSettings(server.Port()));
    AgentHandle agent = MakeAgent(&log_, clock_);
    const std::size_t before = ThreadCount();
    // The server serves each connection it accepted on a thread of its own,
    // which it may start a moment after counting the connection.
    const auto deliveryThreads = [&] { return ThreadCount() - before - kQueueThreads - server.ConnectionsAccepted(); };
    const auto deliveryThreadsAre = [&](std::size_t count) {
        return WaitUntil([&] { return deliveryThreads() == count; }, std::chrono::seconds(2));
    };
    ASSERT_EQ(agent->Init(), 0);
    ASSERT_EQ(agent->Init(), 0);
    EXPECT_TRUE(deliveryThreadsAre(0)) << "nothing to deliver, no delivery thread";
    EXPECT_EQ(log_.CountContaining("successfully initialized"), 2u);

    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == 1; }));
    EXPECT_TRUE(deliveryThreadsAre(1));

    for (std::size_t i = 1; i < kMessages - 1; ++i)
        ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == kDefaultConnections; }));
    std::this_thread::sleep_for(kTimeToMisbehave);
    EXPECT_EQ(server.ConnectionsAccepted(), static_cast<std::size_t>(kDefaultConnections));
    EXPECT_TRUE(deliveryThreadsAre(kDefaultConnections));

    AgentSettings more = LoopbackSettings(server.Port());
    more.connections = 6;
    TempSettingsStore::Write(more);
    ASSERT_EQ(agent->Init(), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionsAccepted() == kMessages - 1; }))
        << "the two waiting messages get the two new sessions";
    EXPECT_TRUE(deliveryThreadsAre(6));
    more.connections = 2;
    TempSettingsStore::Write(more);
    ASSERT_EQ(agent->Init(), 0);
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    std::this_thread::sleep_for(kTimeToMisbehave);
    EXPECT_EQ(server.ConnectionsAccepted(), kMessages - 1) << "no session above the count";
    EXPECT_TRUE(deliveryThreadsAre(6));

    AgentSettings off = more;
    off.useMailer = false;
    TempSettingsStore::Write(off);
    ASSERT_EQ(agent->Init(), 0);
    // The kernel may list an ended thread a moment after join returned.
    ASSERT_TRUE(server.WaitForConnectionsEnded(kMessages - 1, std::chrono::seconds(5)));
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before + 1; }, std::chrono::seconds(2)))
        << "mail off ends the delivery threads; the store stays open";
}

TEST_F(AgentLifecycle, MailOffStoresSettingsAndLogsNothing)
{
    AgentSettings off = MailOn();
    off.useMailer = false;
    TempSettingsStore::Write(off);
    AgentHandle agent = MakeAgent(&log_, clock_);
    EXPECT_EQ(agent->Init(), 0);
    EXPECT_EQ(agent->IsReady(), -1);
    EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(AgentLifecycle, InitWithoutLogSinkFails)
{
    TempSettingsStore::Write(MailOn());
    AgentHandle agent = MakeAgent(nullptr, clock_);
    EXPECT_EQ(agent->Init(), -1);
    EXPECT_EQ(agent->IsReady(), -1);
    std::uint32_t id = 77;
    EXPECT_EQ(agent->Spool(SmallMessage(), id), -1);
    EXPECT_EQ(id, 77u);
}

TEST_F(AgentLifecycle, InitFailsSilentlyWhenTheStoreCannotBeOpened)
{
    std::filesystem::create_directories(store_.Dir() / "mailagent");
    const auto file = store_.Dir() / "mailagent" / "settings.db";
    std::ofstream(file) << "this is not a settings store, not at all";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);

    AgentHandle agent = MakeAgent(&log_, clock_);
    EXPECT_EQ(agent->Init(), -1);
    EXPECT_EQ(agent->IsReady(), -1);
    EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(AgentLifecycle, InitialisationTextNamesServerOrMxLookup)
{
    struct Case {
        const char* name;
        std::string serverName;
        std::int32_t storedPort;
        std::string expected;
    };
    const Case cases[] = {
        {"server and port", "mail.example.test", 587,
         "Mail Transport Agent successfully initialized, using SMTP server: mail.example.test on "
         "port: 587."},
        {"MX lookup", "",  25,
         "Mail Transport Agent successfully initialized, using MX lookup to determine SMTP "
         "server."},
        // The port is used cut to 16 bits but logged as stored.
        {"port beyond 16 bits", "127.0.0.9", 65536 + 25,
         "Mail Transport Agent successfully initialized, using SMTP server: 127.0.0.9 on port: "
         "65561."},
        {"percent signs", "mail%s%n%d.example.test", 25,
         "Mail Transport Agent successfully initialized, using SMTP server: "
         "mail%s%n%d.example.test on port: 25."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        AgentSettings settings = MailOn();
        settings.serverName = c.serverName;
        settings.serverPort = c.storedPort;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log, clock_);
        ASSERT_EQ(agent->Init(), 0);
        EXPECT_EQ(log.Entries(), (std::vector<LogEntry>{{Status_Info, c.expected}}));
    }
}

TEST_F(AgentLifecycle, LaterInitLogsTheNewServer)
{
    AgentSettings settings = MailOn();
    settings.serverName = "";
    TempSettingsStore::Write(settings);
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);
    settings.serverName = "relay.example.test";
    settings.serverPort = 2525;
    TempSettingsStore::Write(settings);
    ASSERT_EQ(agent->Init(), 0);
    const auto entries = log_.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].text.find("MX lookup"), std::string::npos);
    EXPECT_EQ(entries[1].text, InitializedText("relay.example.test", 2525));
}

TEST_F(AgentLifecycle, SpoolBeforeInitIsRefusedWithoutUsingAnId)
{
    TempSettingsStore::Write(MailOn());
    AgentHandle agent = MakeAgent(&log_, clock_);
    std::uint32_t id = 99;
    EXPECT_EQ(agent->Spool(SmallMessage(), id), -1);
    EXPECT_EQ(id, 99u);
    EXPECT_EQ(log_.Entries(),
              (std::vector<LogEntry>{{Status_Error, "Mail Transport Agent not initialized."}}));

    ASSERT_EQ(agent->Init(), 0);
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    EXPECT_EQ(id, 1u);
}

TEST_F(AgentLifecycle, IdsCountFromOneAndAreNeverReused)
{
    TempSettingsStore::Write(MailOn());
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), first), 0);
    ASSERT_EQ(agent->Spool(SmallMessage(), second), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    // Stopping and starting again keeps counting.
    AgentSettings off = MailOn();
    off.useMailer = false;
    TempSettingsStore::Write(off);
    ASSERT_EQ(agent->Init(), 0);
    TempSettingsStore::Write(MailOn());
    ASSERT_EQ(agent->Init(), 0);
    std::uint32_t third = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), third), 0);
    EXPECT_EQ(third, 3u);

    const auto entries = log_.Entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        LogEntry{Status_Info, "Mail Transport Agent spooled message with id 2."}),
              entries.end());
}

TEST_F(AgentLifecycle, GetStatusAnswersKnownIdsAndLeavesUnknownOnesAlone)
{
    // One session: another would take the second message at once.
    AgentSettings settings = MailOn();
    settings.connections = 1;
    TempSettingsStore::Write(settings);
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);
    // The first message wakes the thread, fails on the closed port and keeps
    // the queue from being empty, so the thread idles on the held clock and
    // leaves the second alone.
    std::uint32_t busy = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), busy), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(" unreachable (") == 1 && clock_.IsWaiting(); }));
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);

    std::int32_t status = -7;
    EXPECT_EQ(agent->GetStatus(id, status), 0);
    EXPECT_EQ(status, kStatusWaiting);

    for (std::uint32_t unknown : {0u, id + 1, 0xFFFFFFFFu}) {
        std::int32_t untouched = -7;
        EXPECT_EQ(agent->GetStatus(unknown, untouched), -1) << unknown;
        EXPECT_EQ(untouched, -7) << unknown;
    }
}

TEST_F(AgentLifecycle, SpoolCopiesTheHostsRecord)
{
    TempSettingsStore::Write(MailOn());
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);
    QueuedMessage record = SmallMessage();
    record.cc = {"a@example.test", "b@example.test"};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(record, id), 0);
    EXPECT_EQ(record.GetId(), 0u) << "the host's record stays the host's";
    EXPECT_EQ(record.cc.size(), 2u);
}

TEST_F(AgentLifecycle, ManyThreadsSpoolingAtOnceGetDistinctIds)
{
    TempSettingsStore::Write(MailOn());
    AgentHandle agent = MakeAgent(&log_, clock_);
    ASSERT_EQ(agent->Init(), 0);

    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::uint32_t id = 0;
                if (agent->Spool(SmallMessage(), id) == 0)
                    ids[t].push_back(id);
                std::int32_t status = 0;
                agent->GetStatus(id, status);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::uint32_t> distinct;
    for (const auto& perThread : ids) {
        EXPECT_EQ(perThread.size(), static_cast<std::size_t>(kPerThread));
        EXPECT_TRUE(std::is_sorted(perThread.begin(), perThread.end()));
        distinct.insert(perThread.begin(), perThread.end());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*distinct.begin(), 1u);
    EXPECT_EQ(*distinct.rbegin(), static_cast<std::uint32_t>(kThreads * kPerThread));
}

TEST_F(AgentLifecycle, DestroyKeepsTheWaitingMessagesForTheNextStart)
{
    TempSettingsStore::Write(MailOn());
    MailTransportAgent* agent = new MailTransportAgent(&log_, {}, clock_);
    ASSERT_EQ(agent->Init(), 0);
    std::uint32_t id = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    EXPECT_EQ(agent->Destroy(), 0);

    EXPECT_EQ(log_.CountContaining("dropped"), 0u);
    const std::vector<LogEntry> entries = log_.Entries();
    EXPECT_EQ(entries.back(),
              (LogEntry{Status_Warning, "Mail Transport Agent kept 3 undelivered messages for the next start."}));
}

TEST_F(AgentLifecycle, DestroyOfAnEmptyAgentLogsNothing)
{
    MailTransportAgent* agent = new MailTransportAgent(&log_, {}, clock_);
    EXPECT_EQ(agent->Destroy(), 0);
    EXPECT_TRUE(log_.Entries().empty());
}

// The real clock's wait on the condition, stretched to a minute whatever
// its deadline, so that only a wake-up ends it within a test; it notes how
// many threads sit in it and when the last one left.
class StretchedWaitClock final : public Clock {
public:
    static constexpr std::chrono::seconds kStretchedWait{60};

    std::time_t Now() const override { return SystemClock::Instance().Now(); }
    void WaitUntil(std::condition_variable& wakeup, std::unique_lock<std::mutex>& lock, std::optional<std::time_t>,
                   const std::function<bool()>& woken) override
    {
        ++waiting_;
        wakeup.wait_for(lock, kStretchedWait, woken);
        {
            std::lock_guard noting(mutex_);
            lastLeft_ = std::chrono::steady_clock::now();
        }
        --waiting_;
    }
    int Waiting() const { return waiting_.load(); }
    std::chrono::steady_clock::time_point LastLeft() const
    {
        std::lock_guard noting(mutex_);
        return lastLeft_;
    }

private:
    std::atomic<int> waiting_{0};
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point lastLeft_;
};

TEST_F(AgentLifecycle, StopWhileNothingIsDueEndsTheThreadAtOnce)
{
    TempSettingsStore::Write(MailOn());
    StretchedWaitClock clock;
    MailTransportAgent* agent = new MailTransportAgent(&log_, {}, clock);
    ASSERT_EQ(agent->Init(), 0);
    // Its one attempt fails at once; the thread then sleeps out the retry wait.
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0);
    ASSERT_TRUE(WaitUntil([&] { return clock.Waiting() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    agent->Destroy();
    // Where the wait itself would have lasted a minute: the stop woke every
    // thread's wait. What Destroy does with the store afterwards is not
    // timed here.
    EXPECT_EQ(clock.Waiting(), 0);
    EXPECT_LT(clock.LastLeft() - started, StretchedWaitClock::kStretchedWait / 2);
}

TEST_F(AgentLifecycle, ConfigureAndRenderGoThroughTheHooks)
{
    AgentHandle bare = MakeAgent(&log_, clock_);
    EXPECT_EQ(bare->Configure(), -1);
    EXPECT_EQ(bare->RenderConfiguration("/tmp/none.png"), -1);

    std::string renderedTo;
    Error_Handler* logSeen = nullptr;
    ConfigurationUi ui;
    ui.configure = [&](IMailTransportAgent&, Error_Handler* log) {
        logSeen = log;
        return 0;
    };
    ui.render = [&](IMailTransportAgent&, const std::string& path) {
        renderedTo = path;
        return 0;
    };
    AgentHandle hooked(new MailTransportAgent(&log_, ui, clock_));
    EXPECT_EQ(hooked->Configure(), 0);
    EXPECT_EQ(logSeen, &log_);
    EXPECT_EQ(hooked->RenderConfiguration("/tmp/page.png"), 0);
    EXPECT_EQ(renderedTo, "/tmp/page.png");
}

}  // namespace
}  // namespace mailagent::test
