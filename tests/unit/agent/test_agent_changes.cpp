// The changes a host waits for: the feed alone (order, the limit, a wake,
// what a slow reader missed), and through the agent's queue interface: each
// attempt and outcome told in the order the log shows them, and a wait that
// a Flush or the end of delivery cuts short.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "AgentTestSupport.h"
#include "ChangeFeed.h"
#include "MessageQueueInterface.h"
#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads changes through a cursor, first from a bare ChangeFeed and then from a running agent's
// IMessageQueue. A reader keeps its own cursor, which each wait moves past what it handed out, so
// a change published between two waits is found by the later one. The feed tests publish states
// made by hand; the agent tests let a scripted server decide the outcomes and compare what was
// told with the log and the store. Long limits are there to be cut short: a test that ran into one
// would have missed its wake.
MessageState StateOf(std::uint32_t id, MessageOutcome outcome)
{
    MessageState state;
    state.id = id;
    state.outcome = outcome;
    return state;
}

// Keeps order and duplicates, so one comparison of ids shows both that changes came in sequence
// and that none came twice.
std::vector<std::uint32_t> IdsOf(const std::vector<MessageState>& states)
{
    std::vector<std::uint32_t> ids;
    for (const MessageState& state : states)
        ids.push_back(state.id);
    return ids;
}

TEST(ChangeFeedTest, ChangesComeInTheirOrderOnceEachAndTheLimitEndsAnEmptyWait)
{
    ChangeFeed feed;
    // Ids out of numeric order, so that a feed sorting by id would not pass for one that keeps the
    // order of publishing.
    for (std::uint32_t id : {3u, 1u, 2u})
        feed.Publish(StateOf(id, MessageOutcome::Delivered));
    std::uint64_t cursor = 0;
    std::vector<MessageState> changed;
    EXPECT_EQ(feed.Wait(cursor, seconds(10), changed), ChangeFeed::Read::Changes);
    EXPECT_EQ(IdsOf(changed), (std::vector<std::uint32_t>{3, 1, 2}));
    // The cursor counts changes, not ids: three were published, so it stands at 3.
    EXPECT_EQ(cursor, 3u);
    // The list still holds the three earlier states; a wait with nothing new must empty it, not
    // leave them to be read again.
    EXPECT_EQ(feed.Wait(cursor, milliseconds(1), changed), ChangeFeed::Read::Changes);
    EXPECT_TRUE(changed.empty()) << "nothing new: the limit ends the wait";
    feed.Publish(StateOf(4, MessageOutcome::Waiting));
    EXPECT_EQ(feed.Wait(cursor, seconds(10), changed), ChangeFeed::Read::Changes);
    EXPECT_EQ(IdsOf(changed), std::vector<std::uint32_t>{4});
    EXPECT_EQ(cursor, feed.End());
}

TEST(ChangeFeedTest, AWaitEndsAtTheNextChangeOrWake)
{
    ChangeFeed feed;
    // Taken before the thread starts, so the change is found whether it is published before or
    // during the wait.
    std::uint64_t cursor = feed.End();
    std::vector<MessageState> changed;
    // The thread writes cursor and changed by reference, so neither may be read here until the
    // future is ready.
    auto waiting = std::async(std::launch::async, [&] { return feed.Wait(cursor, seconds(600), changed); });
    feed.Publish(StateOf(7, MessageOutcome::Refused));
    ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(IdsOf(changed), std::vector<std::uint32_t>{7});

    // The thread may not have entered its wait when the first wake comes, so the loop below
    // repeats the wake until the future is ready.
    waiting = std::async(std::launch::async, [&] { return feed.Wait(cursor, seconds(600), changed); });
    // A wake ends the wait under way, with nothing.
    for (int wake = 0; wake < 30'000 && waiting.wait_for(milliseconds(1)) != std::future_status::ready; ++wake)
        feed.Wake();
    ASSERT_EQ(waiting.wait_for(seconds(0)), std::future_status::ready);
    EXPECT_TRUE(changed.empty());

    // Once halted, no wait lasts until its limit, whenever it starts.
    feed.Halt();
    // Nothing is waiting when Halt is called, so this shows that a halt lasts, where a wake would
    // have passed.
    EXPECT_EQ(feed.Wait(cursor, seconds(600), changed), ChangeFeed::Read::Changes);
    EXPECT_TRUE(changed.empty());
    feed.Resume();
    EXPECT_EQ(feed.Wait(cursor, milliseconds(1), changed), ChangeFeed::Read::Changes);
}

TEST(ChangeFeedTest, AReaderTooFarBehindIsToldOfTheGap)
{
    ChangeFeed feed;
    constexpr std::size_t kLost = 5;
    // Five more than the feed keeps: ids 1 to 5 are pushed out, and the oldest one left is 6.
    for (std::size_t i = 1; i <= ChangeFeed::kKeptChanges + kLost; ++i)
        feed.Publish(StateOf(static_cast<std::uint32_t>(i), MessageOutcome::Delivered));
    std::uint64_t cursor = 0;
    std::vector<MessageState> changed;
    EXPECT_EQ(feed.Wait(cursor, milliseconds(0), changed), ChangeFeed::Read::Gap);
    ASSERT_EQ(changed.size(), ChangeFeed::kKeptChanges);
    EXPECT_EQ(changed.front().id, kLost + 1);
    // The gap is told once: the first read moved the cursor to the end, so this one has missed
    // nothing.
    EXPECT_EQ(feed.Wait(cursor, milliseconds(0), changed), ChangeFeed::Read::Changes);
}

class AgentChanges : public ::testing::Test {
protected:
    // The settings are written before Init, which starts from them. One connection makes the
    // messages go one after another, as the order checks need. The handle is returned, so the
    // check on Init is an EXPECT: ASSERT works only in a function returning void.
    AgentHandle StartAgent(std::uint16_t port)
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.connections = 1;
        TempSettingsStore::Write(settings);
        AgentHandle agent = MakeAgent(&log_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    // The ids of the outcome entries of the log, in its order.
    std::vector<std::uint32_t> LoggedOutcomes() const
    {
        std::vector<std::uint32_t> ids;
        for (const LogEntry& entry : log_.Entries()) {
            // "message failed" marks an attempt that will be repeated, which is told as a change
            // too. The "(ID" after "refused permanently" leaves out the entry for a single refused
            // recipient, where a comma follows instead.
            const bool outcome = entry.text.find("successfully delivered") != std::string::npos ||
                                 entry.text.find("refused permanently (ID") != std::string::npos ||
                                 entry.text.find("message failed") != std::string::npos;
            const auto at = entry.text.find("(ID: ");
            // Skips the five characters of "(ID: "; stoul then stops at the first character that
            // is no digit, so "(ID: 2, To" gives 2.
            if (outcome && at != std::string::npos)
                ids.push_back(static_cast<std::uint32_t>(std::stoul(entry.text.substr(at + 5))));
        }
        return ids;
    }

    TempSettingsStore store_;
    // The agent holds a pointer to this log. The tests keep the agent in a local variable, so it
    // is gone before the fixture's members are.
    CapturingLog log_;
};

// Refused, failed for now, delivered, on one kept connection: three
// changes, in the log's order, with their outcomes and attempts.
TEST_F(AgentChanges, EachAttemptAndOutcomeIsToldInTheOrderOfTheLog)
{
    // Message 1 passes MAIL FROM and is refused for good at RCPT TO; message 2 gets a 451 at MAIL
    // FROM; each is followed by a RSET that keeps the connection. Message 3 goes through to the
    // end of its data, and QUIT closes.
    ServerScript script = {Greet("220 scripted.test ESMTP\r\n"), OnLine("250 scripted.test\r\n"),
                           OnLine("250 2.1.0 ok\r\n"),           OnLine("550 5.1.1 No such user\r\n"),
                           OnLine("250 2.0.0 Reset\r\n"),        OnLine("451 4.3.0 Not now\r\n"),
                           OnLine("250 2.0.0 Reset\r\n"),        OnLine("250 2.1.0 ok\r\n"),
                           OnLine("250 2.1.5 ok\r\n"),           OnLine("354 go ahead\r\n"),
                           OnData("250 2.0.0 queued\r\n"),       OnLine("221 2.0.0 Bye\r\n")};
    // The greeting is held until Release, so all three messages are queued before the first
    // outcome.
    script.front().held = 1;
    ScriptedSmtpServer server({script});
    AgentHandle agent = StartAgent(server.Port());
    IMessageQueue& queue = QueueOf(*agent);
    std::uint32_t id = 0;
    for (const char* subject : {"Refused", "Failed", "Delivered"})
        ASSERT_EQ(agent->Spool(SmallMessage(subject), id), 0);
    server.Release();

    // Starting at 0 also reads changes made before the first wait begins.
    std::uint64_t cursor = 0;
    std::vector<MessageState> told;
    std::vector<MessageState> changed;
    // A wait may bring one change, several or none, so they are gathered until all three are in.
    // The bound ends the test if one never comes.
    for (int wait = 0; wait < 100 && told.size() < 3; ++wait) {
        ASSERT_EQ(queue.WaitForChanges(cursor, 10'000, changed), 0);
        told.insert(told.end(), changed.begin(), changed.end());
    }
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(IdsOf(told), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(IdsOf(told), LoggedOutcomes()) << "told after its entry, in the same order";
    EXPECT_EQ(told[0].outcome, MessageOutcome::Refused);
    EXPECT_EQ(told[0].status, kStatusFailed);
    EXPECT_EQ(told[1].outcome, MessageOutcome::Waiting);
    EXPECT_EQ(told[1].status, kStatusWaiting);
    EXPECT_EQ(told[1].lastResponse, "451 4.3.0 Not now");
    EXPECT_EQ(told[1].nextAttempt, told[1].lastAttempt + kRetryWaitSeconds);
    EXPECT_EQ(told[2].outcome, MessageOutcome::Delivered);
    for (const MessageState& state : told) {
        EXPECT_EQ(state.attempts, 1u) << state.id;
        // Read back from the queue after the change was told: a reader who looks a message up on
        // hearing of it must not find an older state.
        MessageState stored;
        ASSERT_EQ(queue.GetState(state.id, stored), 0);
        EXPECT_EQ(stored.outcome, state.outcome) << "never ahead of the store";
        EXPECT_EQ(stored.attempts, state.attempts);
    }
}

// A wait with nothing to tell ends at a Flush, and at the end of delivery;
// after that end the store's messages are the last word.
TEST_F(AgentChanges, AFlushAndTheEndOfDeliveryEndAWait)
{
    // Gives the agent a relay to point at; the last check shows that it was never contacted.
    ScriptedSmtpServer server({AcceptingScript()});
    AgentHandle agent = StartAgent(server.Port());
    IMessageQueue& queue = QueueOf(*agent);
    std::uint64_t cursor = 0;
    std::vector<MessageState> changed;
    // The limit is in milliseconds: ten minutes, far above the 30 seconds or so the flushes may
    // take, so running out of time cannot pass for a flush.
    auto waiting = std::async(std::launch::async, [&] { return queue.WaitForChanges(cursor, 600'000, changed); });
    for (int flush = 0; flush < 30'000 && waiting.wait_for(milliseconds(1)) != std::future_status::ready; ++flush)
        EXPECT_EQ(queue.Flush(), 0);
    ASSERT_EQ(waiting.wait_for(seconds(0)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_TRUE(changed.empty());

    waiting = std::async(std::launch::async, [&] { return queue.WaitForChanges(cursor, 600'000, changed); });
    EXPECT_EQ(queue.EndDelivery(), 0);
    ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready) << "ended by the end, before or in it";
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_TRUE(changed.empty());
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(SmallMessage(), id), 0) << "a Spool after the end keeps the message";
    // A limit of 0 reads what is there without waiting.
    EXPECT_EQ(queue.WaitForChanges(cursor, 0, changed), 0);
    EXPECT_TRUE(changed.empty()) << "nothing is attempted after the end";
    EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

}  // namespace
}  // namespace mailagent::test
