// The agent's queue as the host reads it (IMessageQueue): states come from
// the store, with the status as GetStatus answers it.
#pragma once

#include <atomic>
#include <cstdint>

#include "MessageQueueInterface.h"

namespace mailagent {

class MailTransportAgent;
class QueueStore;

class MessageQueueView final : public IMessageQueue {
public:
    explicit MessageQueueView(MailTransportAgent& agent) : agent_(agent) {}

    HostObject* QueryService(std::int32_t number) override;
    std::int32_t Release() override;
    std::int32_t GetState(std::uint32_t id, MessageState& state) override;
    std::int32_t ListWaiting(std::vector<MessageState>& states) override;
    std::int32_t Remove(std::uint32_t id) override;
    std::int32_t Flush() override;
    std::int32_t QueueProblem(std::string& problem) override;
    std::int32_t GetStates(const std::vector<std::uint32_t>& ids, std::vector<MessageState>& states) override;
    std::int32_t LoginHold(std::int64_t& until) override;
    std::int32_t RefusedRecipients(std::uint32_t id, std::uint32_t& refused) override;
    std::int32_t WaitForChanges(std::uint64_t& cursor, std::int32_t timeoutMs,
                                std::vector<MessageState>& changed) override;
    std::int32_t EndDelivery() override;

private:
    // Outcomes still on their way to the disk are waited for, so a state read
    // is never older than the agent's own status.
    QueueStore* ReadableStore();
    void Complete(MessageState& state);
    // A removal is a change the host may wait for.
    void TellRemoved(QueueStore& store, std::uint32_t id);
    // The states `read` gets from the store, completed; none where there is
    // no queue file yet, -1 when the store cannot be read.
    template <typename Read>
    std::int32_t ReadStates(std::vector<MessageState>& states, Read read);

    MailTransportAgent& agent_;
    // The queue file's changes the last WaitForChanges saw, and the
    // holder's missed locks.
    std::atomic<std::uint64_t> storeChangesSeen_{0};
    std::atomic<std::uint64_t> lockMissedSeen_{0};
};

}  // namespace mailagent
