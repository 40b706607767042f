// SpoolMany: a group of messages judged one by one and kept in one commit,
// so that a batch pays one trip to the disk for hundreds of messages. A
// message refused for itself fails alone; the store keeps the rest whole or
// not at all.
#include <new>

#include "AgentLogTexts.h"
#include "MailTransportAgent.h"

namespace mailagent {
namespace {

void RefuseAll(std::vector<SpoolResult>& results, SpoolRefusal refusal, const std::string& reason)
{
    for (SpoolResult& result : results) {
        result.id = 0;
        if (!SpoolRefusalLasts(result.verdict.refusal))
            result.verdict = {refusal, reason};
    }
}

}  // namespace

std::int32_t MailTransportAgent::SpoolMany(const std::vector<QueuedMessage>& messages,
                                           std::vector<SpoolResult>& results)
{
    try {
        results.assign(messages.size(), SpoolResult{});
    } catch (const std::bad_alloc&) {
        results.clear();
        LogText(Status_Error, kCannotAllocateText);
        return -1;
    }
    if (log_ == nullptr || !initialised_) {
        if (log_ != nullptr)
            LogText(Status_Error, kNotInitializedText);
        RefuseAll(results, SpoolRefusal::NotReady, kNotInitializedText);
        return -1;
    }

    std::vector<ReadyMessage> ready;
    std::vector<QueueStore::GroupEntry> group;
    std::vector<std::size_t> positions;  // of each group entry in `messages`
    std::string problem;
    bool kept = false;
    try {
        // One request for the whole group, as if it were set before the call.
        const NoticeRequest notices = CurrentNoticeRequest();
        ready.reserve(messages.size());
        group.reserve(messages.size());
        positions.reserve(messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            ReadyMessage one;
            const SpoolVerdict verdict = ReadyForStore(messages[i], one);
            if (verdict.refusal != SpoolRefusal::None) {
                LogText(Status_Error, MessageRefusedText(verdict.reason));
                results[i].verdict = verdict;
                continue;
            }
            ready.push_back(std::move(one));
            group.push_back({ready.back().message, std::move(ready.back().header), notices});
            positions.push_back(i);
        }
        QueueStore* store = group.empty() ? nullptr : queueFile_.Store();
        if (store != nullptr)
            scheduler_.Spooling();
        kept = group.empty() || (store != nullptr && store->AppendGroup(group, clock_.Now(), problem));
        if (kept)
            for (const QueueStore::GroupEntry& entry : group)
                scheduler_.Spooled(entry.id);
    } catch (const std::bad_alloc&) {
        // Nothing is told of as kept unless the store kept it all; what it
        // did keep is delivered all the same, as with Spool.
        LogText(Status_Error, kCannotAllocateText);
        RefuseAll(results, SpoolRefusal::NotKept, kCannotAllocateText);
        return -1;
    }
    if (!kept) {
        const std::string cause = problem.empty() ? queueFile_.LastProblem().text : problem;
        LogText(Status_Error, GroupNotKeptText(group.size(), cause));
        RefuseAll(results, SpoolRefusal::NotKept, cause);
        return -1;
    }
    for (std::size_t k = 0; k < group.size(); ++k) {
        results[positions[k]].id = group[k].id;
        LogText(Status_Info, SpooledText(group[k].id));
    }
    return 0;
}

}  // namespace mailagent
