#include "MessageQueueView.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "AgentLogTexts.h"
#include "MailTransportAgent.h"

namespace mailagent {
namespace {

// WaitForChanges' answers besides 0.
constexpr std::int32_t kChangesLost = 1;
constexpr std::int32_t kChangesElsewhere = 2;

}  // namespace

HostObject* MessageQueueView::QueryService(std::int32_t)
{
    return nullptr;
}

std::int32_t MessageQueueView::Release()
{
    return 0;
}

QueueStore* MessageQueueView::ReadableStore()
{
    QueueStore* store = agent_.queueFile_.Store();
    if (store != nullptr && agent_.Running())
        store->Sync();
    return store;
}

void MessageQueueView::Complete(MessageState& state)
{
    std::int32_t status = state.status;
    // While a message is unfinished, the agent's status replaces the stored one; a finished record
    // keeps what the store says.
    if (!state.Finished() && agent_.GetStatus(state.id, status) == 0)
        state.status = status;
    // A message never tried has lastAttempt 0 and is due from the moment it was spooled.
    if (!state.Finished())
        state.nextAttempt = state.lastAttempt != 0 ? state.lastAttempt + kRetryWaitSeconds : state.spooledAt;
}

std::int32_t MessageQueueView::GetState(std::uint32_t id, MessageState& state)
{
    if (agent_.queueFile_.NoFileYet())
        return -1;
    QueueStore* store = ReadableStore();
    if (store == nullptr)
        return -1;
    auto found = store->State(id);
    if (!found)
        return -1;
    state = std::move(*found);
    Complete(state);
    return 0;
}

template <typename Read>
std::int32_t MessageQueueView::ReadStates(std::vector<MessageState>& states, Read read)
{
    if (agent_.queueFile_.NoFileYet()) {
        states.clear();
        return 0;
    }
    QueueStore* store = ReadableStore();
    if (store == nullptr)
        return -1;
    states = read(*store);
    for (auto& state : states)
        Complete(state);
    return 0;
}

std::int32_t MessageQueueView::GetStates(const std::vector<std::uint32_t>& ids, std::vector<MessageState>& states)
{
    return ReadStates(states, [&ids](QueueStore& store) { return store.States(ids); });
}

std::int32_t MessageQueueView::ListWaiting(std::vector<MessageState>& states)
{
    const std::int32_t result = ReadStates(states, [](QueueStore& store) { return store.AllWaiting(); });
    // A message this agent has settled (delivered, or failed for good) waits
    // no more, though its record may still be on its way to the disk.
    states.erase(std::remove_if(states.begin(), states.end(),
                                [](const MessageState& state) { return state.status != kStatusWaiting; }),
                 states.end());
    return result;
}

std::int32_t MessageQueueView::Remove(std::uint32_t id)
{
    if (agent_.queueFile_.NoFileYet())
        return -1;
    QueueStore* store = agent_.queueFile_.Store();
    if (store == nullptr || !store->Remove(id, agent_.clock_.Now()))
        return -1;
    agent_.scheduler_.Remove(id);
    agent_.LogText(Status_Warning, RemovedText(id));
    TellRemoved(*store, id);
    return 0;
}

void MessageQueueView::TellRemoved(QueueStore& store, std::uint32_t id)
{
    std::optional<MessageState> state = store.State(id);
    if (!state)
        return;
    try {
        agent_.changes_.Publish(std::move(*state));
    } catch (const std::bad_alloc&) {
        // Untold, the host still reads it through GetStates.
    }
}

std::int32_t MessageQueueView::Flush()
{
    agent_.scheduler_.Flush();
    agent_.availability_.ProbeNow();
    agent_.changes_.Wake();
    return 0;
}

std::int32_t MessageQueueView::WaitForChanges(std::uint64_t& cursor, std::int32_t timeoutMs,
                                              std::vector<MessageState>& changed)
{
    const std::chrono::milliseconds limit(std::max<std::int32_t>(timeoutMs, 0));
    if (!agent_.DeliversHere()) {
        changed.clear();
        // Another process delivers: its changes reach this one only through
        // the queue file. Nothing comes to an agent that does not run.
        if (agent_.Running()) {
            // A change between two calls ends the next one at once.
            std::uint64_t seen = storeChangesSeen_.load();
            agent_.queueFile_.WaitForStoreChange(limit, seen);
            storeChangesSeen_.store(seen);
        }
        return kChangesElsewhere;
    }
    // Taken over from another process since the last call: what that one
    // did is told by the store alone, once.
    const std::uint64_t missed = agent_.queueFile_.LockMissed();
    const bool tookOver = lockMissedSeen_.exchange(missed) != missed;
    try {
        const ChangeFeed::Read read = agent_.changes_.Wait(cursor, tookOver ? limit.zero() : limit, changed);
        return read == ChangeFeed::Read::Gap || tookOver ? kChangesLost : 0;
    } catch (const std::bad_alloc&) {
        changed.clear();
        return kChangesLost;
    }
}

std::int32_t MessageQueueView::EndDelivery()
{
    agent_.EndDelivery();
    return 0;
}

std::int32_t MessageQueueView::LoginHold(std::int64_t& until)
{
    until = 0;
    const std::time_t end = agent_.logins_.HeldUntil();
    if (!agent_.settings_.LogsIn() || end == 0)
        return 0;
    until = end;
    return 1;
}

std::int32_t MessageQueueView::RefusedRecipients(std::uint32_t id, std::uint32_t& refused)
{
    const std::optional<std::uint32_t> count = agent_.refusals_.Get(id);
    refused = count.value_or(0);
    return count ? 0 : -1;
}

std::int32_t MessageQueueView::QueueProblem(std::string& problem)
{
    if (agent_.queueFile_.NoFileYet() || agent_.queueFile_.Store() != nullptr)
        return static_cast<std::int32_t>(QueueFault::None);
    const auto note = agent_.queueFile_.LastProblem();
    problem = note.text;
    return static_cast<std::int32_t>(note.fault);
}

}  // namespace mailagent
