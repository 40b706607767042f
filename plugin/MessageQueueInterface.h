// The agent's queue as the host reads it: each message's state as data, so
// that no host has to read the store or parse log text. Asked for through
// the agent's QueryService with kMessageQueueService. Slot order is fixed;
// operations are only ever added at the end. Results: 0 success, -1 failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostInterfaces.h"

namespace mailagent {

inline constexpr std::int32_t kMessageQueueService = 737;

// Where a message's road ended. Numbers are kept in the queue file: never renumber.
enum class MessageOutcome : std::int32_t {
    Waiting = 0,    // still queued: attempts go on
    Delivered = 1,  // every recipient accepted or refused for good, at least one accepted
    Refused = 2,    // refused for good by the server
    Expired = 3,    // undelivered when the expiry hours had passed
    Removed = 4,    // dropped on purpose (mailhost queue remove)
};

// Why the queue file cannot be used, as slot 6 answers it. Every fault is
// below zero, so a host that takes any nonzero (or any negative) answer for
// "unusable" reads it as before. Numbers are kept: never renumber.
enum class QueueFault : std::int32_t {
    None = 0,
    // Lasting: nothing changes until the user acts on the text.
    Unusable = -1,    // cannot be made or opened: no home, something else in its place, the system refused
    Damaged = -2,     // not a database, or damaged
    Foreign = -3,     // another program's database, or one of another version of this program
    NotPrivate = -4,  // the folder or a file could be changed by another user, or is a link
    // Passing: the same call may succeed later without anyone acting.
    Busy = -5,            // another program held the file locked past the wait
    NotWritableNow = -6,  // the disk is full or read-only, or reported a write error
};

// True for the faults that pass by themselves: try again later.
constexpr bool QueueFaultPasses(QueueFault fault)
{
    return fault == QueueFault::Busy || fault == QueueFault::NotWritableNow;
}

struct MessageState {
    std::uint32_t id = 0;
    std::int32_t status = 1;  // as GetStatus: 1 waiting (retries too), 0 delivered, 2 failed for good
    MessageOutcome outcome = MessageOutcome::Waiting;
    std::uint32_t attempts = 0;
    std::int64_t spooledAt = 0;     // seconds of the system clock
    std::int64_t firstAttempt = 0;  // 0: never attempted
    std::int64_t lastAttempt = 0;
    std::int64_t nextAttempt = 0;   // earliest next try; 0 when finished
    std::string to;
    std::string subject;
    std::vector<std::string> pendingRecipients;  // still to be delivered to
    std::string lastResponse;  // printable: the server's last answer or the agent's own text

    bool Finished() const { return outcome != MessageOutcome::Waiting; }
};

class IMessageQueue : public HostObject {
public:
    // Slots 0 and 1 (HostObject): QueryService answers null; Release 0, as the
    // object lives as long as its agent.
    // Where there is no queue file yet, slots 2 to 4, 6 and 7 answer as for
    // an empty queue and make no file.
    // Slot 2: the state of `id`, from this run or an earlier one (finished
    // ones for a week); -1 for an id not known.
    virtual std::int32_t GetState(std::uint32_t id, MessageState& state) = 0;
    // Slot 3: every waiting message, oldest first; -1 when the queue cannot
    // be read (slot 6 says why).
    virtual std::int32_t ListWaiting(std::vector<MessageState>& states) = 0;
    // Slot 4: drops a waiting message on purpose (logged); -1 when it is not
    // waiting.
    virtual std::int32_t Remove(std::uint32_t id) = 0;
    // Slot 5: tries every waiting message now, without its retry wait.
    virtual std::int32_t Flush() = 0;
    // Slot 6: 0 (QueueFault::None) when the queue file is usable; else the
    // QueueFault, always below zero, and `problem` says what is wrong and
    // what to do. Agents before QueueFault answered -1 for every fault.
    virtual std::int32_t QueueProblem(std::string& problem) = 0;
    // Slot 7: the states of `ids` in one read, in their order; unknown ids
    // are left out.
    virtual std::int32_t GetStates(const std::vector<std::uint32_t>& ids, std::vector<MessageState>& states) = 0;
    // Slot 8: 1 while a refused login (or a server that offers no login as
    // configured) holds every login back, so that no waiting message goes
    // before `until` (seconds of the system clock) unless the settings
    // change; 0, with `until` 0, when none does or the agent logs in nowhere.
    virtual std::int32_t LoginHold(std::int64_t& until) = 0;
    // Slot 9: how many recipients of `id` a server refused for good in the
    // attempts this agent ran (a message delivered to some recipients may
    // have lost others); -1 when this agent ran none of its attempts.
    virtual std::int32_t RefusedRecipients(std::uint32_t id, std::uint32_t& refused) = 0;
    // Slot 10: the states of the messages this agent changed after `cursor`
    // (each attempt it ran and each outcome, in the order they happened,
    // removals through slot 4 too) into `changed`, and `cursor` moved past
    // them; start with 0 for every change since the agent was made. While
    // there are none it waits up to `timeoutMs` for one; a Flush ends a wait
    // under way early, with none, and once delivery has stopped (slot 11,
    // mail switched off) none waits. A state told here is
    // already in the log and never newer than what slot 2 answers.
    // 0, or 1 when changes right after `cursor` were no longer kept (so
    // many came in between) or this agent has taken delivery over from
    // another process: slot 7 tells where the host's messages stand.
    // 2 when another process delivers from the queue: its changes are not
    // told here, and slot 7 reads them; the wait then ends when the queue
    // file changes, or at the limit.
    virtual std::int32_t WaitForChanges(std::uint64_t& cursor, std::int32_t timeoutMs,
                                        std::vector<MessageState>& changed) = 0;
    // Slot 11: stops delivery until the next Init: attempts under way end,
    // or are cut after a moment, which counts as no attempt; their outcomes
    // are logged and told through slot 10 before it returns. A host that is
    // done waiting calls it first, so that what it reports is what the log
    // holds.
    virtual std::int32_t EndDelivery() = 0;

protected:
    ~IMessageQueue() = default;
};

}  // namespace mailagent
