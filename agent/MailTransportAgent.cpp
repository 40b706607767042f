#include "MailTransportAgent.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "AgentLogTexts.h"
#include "AgentSettings.h"
#include "SmtpMailer.h"

namespace mailagent {

MailTransportAgent::MailTransportAgent(Error_Handler* log, ConfigurationUi ui, Clock& clock)
    : log_(log), ui_(std::move(ui)), clock_(clock)
{
}

std::int32_t MailTransportAgent::Destroy()
{
    std::size_t kept = 0;
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        StopDeliveryThreads();
        initialised_ = false;
        kept = HandBackQueue();
    }
    if (kept != 0)
        LogText(Status_Warning, KeptText(kept));
    delete this;
    return 0;
}

std::size_t MailTransportAgent::HandBackQueue()
{
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        flushed_.clear();
    }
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

QueueStore* MailTransportAgent::Store()
{
    std::lock_guard lock(storeMutex_);
    // A fault that passes (busy, disk full) is tried again at the next use;
    // a lasting one would only be found again.
    if (!store_ && (storeProblem_.fault == QueueFault::None || QueueFaultPasses(storeProblem_.fault))) {
        StoreProblemNote problem;
        store_ = QueueStore::Open(QueueFolder(), problem.fault, problem.text);
        storeProblem_ = std::move(problem);
        if (store_)
            store_->OnUnrecorded([this](std::uint32_t id, bool finished, const std::string& cause) {
                LogText(Status_Error, UnrecordedText(id, finished, cause));
            });
    }
    return store_.get();
}

bool MailTransportAgent::NoQueueFileYet()
{
    std::lock_guard lock(storeMutex_);
    if (store_ || storeProblem_.fault != QueueFault::None)
        return false;
    const std::optional<store::StoreFolder> folder = QueueFolder();
    struct stat status {};
    return folder && lstat((folder->Path() + "/" + kQueueFileName).c_str(), &status) != 0 && errno == ENOENT;
}

MailTransportAgent::StoreProblemNote MailTransportAgent::StoreProblem()
{
    std::lock_guard lock(storeMutex_);
    return storeProblem_;
}

HostObject* MailTransportAgent::QueryService(std::int32_t number)
{
    return number == kMessageQueueService ? &queueView_ : nullptr;
}

std::int32_t MailTransportAgent::IsReady()
{
    return initialised_ ? 0 : -1;
}

std::int32_t MailTransportAgent::Init()
{
    if (log_ == nullptr)
        return -1;
    try {
        return ApplySettings();
    } catch (const std::bad_alloc&) {
        // Out of memory while reading or storing the settings: a failed Init,
        // never an exception in the host.
        return -1;
    }
}

std::int32_t MailTransportAgent::ApplySettings()
{
    const std::optional<AgentSettings> read = LoadAgentSettings();
    if (!read)
        return -1;
    {
        std::lock_guard lock(mutex_);
        settings_.serverName = read->serverName;
        settings_.port = PortOf(read->serverPort);
        settings_.sender = read->sender;
        settings_.authType = read->authType;
        settings_.userName = read->userName;
        settings_.password = read->password;
        sessions_ = static_cast<std::size_t>(read->connections);
        maxMessageSize_ = read->maxMessageSize;
        // New settings may carry the mended password, or a wrong one.
        loginRefusedAt_ = 0;
        loginPassed_ = false;
    }

    std::lock_guard lifecycle(lifecycleMutex_);
    if (!read->useMailer) {
        if (initialised_) {
            StopDeliveryThreads();
            initialised_ = false;
            HandBackQueue();
        }
        return 0;
    }
    QueueStore* store = Store();
    if (store == nullptr) {
        LogText(Status_Fatal, QueueUnusableText(StoreProblem().text));
        return -1;
    }
    if (threads_.empty()) {
        store->PurgeFinished(clock_.Now());
        // Loaded before the threads start, so that a Flush right after Init
        // finds every waiting message.
        LoadFromStore();
    }
    if (!StartDeliveryThreads(static_cast<std::size_t>(read->connections))) {
        LogText(Status_Fatal, kThreadNotStartedText);
        return -1;
    }
    {
        std::lock_guard lock(mutex_);
        expirationHours_ = read->expirationHours;
    }
    LogText(Status_Info, InitializedText(read->serverName, read->serverPort));
    initialised_ = true;
    return 0;
}

std::int32_t MailTransportAgent::Configure()
{
    if (!ui_.configure)
        return -1;
    return ui_.configure(*this, log_);
}

std::int32_t MailTransportAgent::RenderConfiguration(const std::string& pngPath)
{
    if (!ui_.render)
        return -1;
    return ui_.render(*this, pngPath);
}

std::int32_t MailTransportAgent::Spool(const QueuedMessage& message, std::uint32_t& id)
{
    if (log_ == nullptr)
        return -1;
    if (!initialised_) {
        LogText(Status_Error, kNotInitializedText);
        return -1;
    }

    for (const SpoolVerdict& verdict : {JudgeEnvelope(message, !message.prebuilt.empty()), JudgeText(message)}) {
        if (verdict.refusal != SpoolRefusal::None) {
            LogText(Status_Error, MessageRefusedText(verdict.reason));
            return -1;
        }
    }

    std::uint32_t given = 0;
    std::string problem;
    try {
        // A prebuilt text is completed once, in a copy of the agent's own, so
        // that every attempt sends the same text; other records go to the
        // store as the host handed them.
        std::unique_ptr<QueuedMessage> completed;
        if (!message.prebuilt.empty()) {
            completed = std::make_unique<QueuedMessage>();
            completed->CopyFrom(message);
            if (!AcceptPrebuiltMessage(*completed))
                return -1;
        }
        QueueStore* store = Store();
        given = store != nullptr ? store->Append(completed ? *completed : message, clock_.Now(), problem) : 0;
        if (given != 0)
            PublishSpooled(given);
    } catch (const std::bad_alloc&) {
        LogText(Status_Error, kCannotAllocateText);
        return -1;
    }
    if (given == 0) {
        LogText(Status_Error, NotKeptText(problem.empty() ? StoreProblem().text : problem));
        return -1;
    }
    id = given;
    LogText(Status_Info, SpooledText(given));
    return 0;
}

void MailTransportAgent::PublishSpooled(std::uint32_t given)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A delivery thread may have loaded the record from the store, and
        // even delivered it, since it was committed: its status stands.
        if (!status_.Get(given)) {
            status_.Reserve(given);
            status_.Publish(given, kStatusWaiting);
        }
        spooledSinceLoad_ = true;
        // A thread loads it from the store; one waiting for work is woken.
        wake = (queue_.empty() || emptyWaiters_ > wakeTokens_) && GrantWake();
    }
    if (wake)
        workAvailable_.notify_one();
}

std::int32_t MailTransportAgent::GetStatus(std::uint32_t id, std::int32_t& status)
{
    const std::optional<std::int32_t> found = status_.Get(id);
    // This agent's own word holds while it delivers, and for what it saw end;
    // a message another process delivers, or one of an earlier run, is read
    // from the store.
    if (found && (*found != kStatusWaiting || DeliversHere())) {
        status = *found;
        return 0;
    }
    QueueStore* store = id != 0 ? Store() : nullptr;
    const std::optional<MessageState> stored = store != nullptr ? store->State(id) : std::nullopt;
    if (!stored) {
        if (!found)
            return -1;
        status = *found;
        return 0;
    }
    status = stored->status;
    return 0;
}

bool MailTransportAgent::StartDeliveryThreads(std::size_t count)
{
    if (threads_.empty()) {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
        stopSource_ = std::stop_source();
    }
    try {
        threads_.reserve(count);
        while (threads_.size() < count) {
            {
                std::lock_guard lock(mutex_);
                ++runningThreads_;
            }
            try {
                threads_.emplace_back(&MailTransportAgent::DeliveryLoop, this,
                                      stopSource_.get_token(), threads_.size());
            } catch (...) {
                std::lock_guard lock(mutex_);
                --runningThreads_;
                throw;
            }
        }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // Fewer threads than asked for still deliver, only with fewer sessions.
    return !threads_.empty();
}

void MailTransportAgent::StopDeliveryThreads()
{
    if (threads_.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wakeup_.notify_all();
    workAvailable_.notify_all();
    {
        // Attempts under way get a moment to end by themselves: one cut
        // between the end of the data and the server's reply would be sent
        // again, by this process's next start or by another holder.
        std::unique_lock lock(mutex_.Native());
        threadsEnded_.wait_for(lock, kStopGrace, [this] { return runningThreads_ == 0; });
    }
    stopSource_.request_stop();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

bool MailTransportAgent::GrantWake()
{
    if (wakeTokens_ >= sessions_)
        return false;
    ++wakeTokens_;
    return true;
}

void MailTransportAgent::SetStatus(std::uint32_t id, std::int32_t status)
{
    std::lock_guard lock(mutex_);
    status_.Set(id, status);
}

void MailTransportAgent::LogText(Enum_Status severity, const std::string& text)
{
    if (log_ != nullptr)
        log_->Print_Out(severity, "%s", text.c_str());
}

}  // namespace mailagent
