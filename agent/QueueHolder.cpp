#include "QueueHolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "AgentLogTexts.h"
#include "StoreFiles.h"

namespace mailagent {
namespace {

// The store watch is armed this long after the first load, or when the host
// waits for changes made elsewhere: one-shot commands end before. Until
// then a holder learns late of what others spool, and an agent that found
// the queue held of the holder's end; the arming tells of both.
constexpr std::chrono::seconds kWatchDelay{1};

}  // namespace

QueueStore* QueueHolder::Store()
{
    std::lock_guard lock(storeMutex_);
    // A fault that passes (busy, disk full) is tried again at the next use;
    // a lasting one would only be found again.
    if (!store_ && (problem_.fault == QueueFault::None || QueueFaultPasses(problem_.fault))) {
        Problem problem;
        store_ = QueueStore::Open(QueueFolder(), problem.fault, problem.text);
        problem_ = std::move(problem);
        if (store_)
            store_->OnUnrecorded([log = log_](std::uint32_t id, bool finished, const std::string& cause) {
                if (log != nullptr)
                    log->Print_Out(Status_Error, "%s", UnrecordedText(id, finished, cause).c_str());
            });
    }
    return store_.get();
}

QueueHolder::Problem QueueHolder::LastProblem()
{
    std::lock_guard lock(storeMutex_);
    return problem_;
}

bool QueueHolder::NoFileYet()
{
    std::lock_guard lock(storeMutex_);
    if (store_ || problem_.fault != QueueFault::None)
        return false;
    const std::optional<store::StoreFolder> folder = QueueFolder();
    struct stat status {};
    return folder && lstat((folder->Path() + "/" + kQueueFileName).c_str(), &status) != 0 && errno == ENOENT;
}

void QueueHolder::Load()
{
    QueueStore* store = nullptr;
    {
        std::lock_guard lock(storeMutex_);
        store = store_.get();
    }
    // One thread loads at a time. One that waited here looks again, as a
    // Spool may have committed while the other was reading.
    std::unique_lock loading(loadMutex_);
    const bool asked = scheduler_.TakeLoadDue();
    if (store == nullptr)
        return;
    watch_.Start(store->Path(), [this] { scheduler_.StoreChanged(); }, kWatchDelay);
    if (!store->TryHoldDelivery()) {
        ++lockMissed_;
        return;
    }
    // A holder that just took the lock reads what the last one left.
    const bool newHolder = !deliversHere_.exchange(true);
    if (!asked && !newHolder)
        return;
    std::vector<LoadedMessage> loaded;
    std::uint32_t highest = loadedUpTo_;
    const bool read = store->LoadWaiting(loadedUpTo_, loaded, highest);
    for (const QueueStore::DamageNote& note : store->TakeDamageNotes())
        if (log_ != nullptr)
            log_->Print_Out(Status_Error, "%s", DamagedRowText(note.id, note.damage).c_str());
    if (!read)
        return;  // read again next time
    // The loading thread takes the first next; taking it wakes another
    // thread when more are left, as for any message.
    loadedUpTo_ = scheduler_.AddLoaded(loaded, loadedUpTo_, highest);
}

void QueueHolder::WaitForStoreChange(std::chrono::milliseconds limit, std::uint64_t& seen)
{
    {
        // Another holder's outcomes and its letting go come only this way.
        std::lock_guard loading(loadMutex_);
        watch_.ArmNow();
    }
    watch_.WaitForChange(limit, seen);
}

std::size_t QueueHolder::HandBack()
{
    {
        std::lock_guard loading(loadMutex_);
        watch_.Stop();
    }
    scheduler_.Clear();
    std::lock_guard lock(storeMutex_);
    if (!store_)
        return 0;
    store_->Sync();
    // Told by the agent that delivered from the queue; another that only
    // spooled into it leaves the telling to that one.
    const std::size_t kept = deliversHere_ ? store_->CountWaiting() : 0;
    // They stay in the store, for the next holder of the delivery lock.
    store_->ReleaseDelivery();
    deliversHere_ = false;
    std::lock_guard loading(loadMutex_);
    loadedUpTo_ = 0;
    return kept;
}

}  // namespace mailagent
