// The states of messages as this agent changed them (each attempt, each
// outcome, each removal), in the order they changed, for hosts that wait
// for outcomes as they happen instead of reading every waiting message
// again. Positions count every change this agent ever made; the latest
// kKeptChanges are kept. Its own lock; any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "MessageQueueInterface.h"

namespace mailagent {

class ChangeFeed {
public:
    // Enough for a backlog of many thousands read late by a slow host.
    static constexpr std::size_t kKeptChanges = std::size_t{1} << 16;

    enum class Read {
        Changes,  // what came after the cursor (maybe nothing: the limit ran out, or a wake)
        Gap,      // the same, but the changes right after the cursor were no longer kept
    };

    // Throws std::bad_alloc when there is no room for it.
    void Publish(MessageState state);
    // Wakes every wait under way at once, with what it has (a Flush).
    void Wake();
    // Delivery ended: no change is coming, and every wait returns at once
    // until Resume.
    void Halt();
    void Resume();
    // The changes after `cursor` into `changed`, `cursor` moved past them;
    // waits up to `limit` while there are none.
    Read Wait(std::uint64_t& cursor, std::chrono::milliseconds limit, std::vector<MessageState>& changed);
    // Every change made so far: the cursor that reads none of them.
    std::uint64_t End();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MessageState> kept_;
    std::uint64_t firstKept_ = 0;  // position of kept_.front()
    std::uint64_t wakes_ = 0;
    bool halted_ = false;
};

}  // namespace mailagent
