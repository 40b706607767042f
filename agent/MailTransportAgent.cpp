#include "MailTransportAgent.h"

#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "AgentLogTexts.h"
#include "AgentSettings.h"

namespace mailagent {

MailTransportAgent::MailTransportAgent(Error_Handler* log, ConfigurationUi ui, Clock& clock)
    : log_(log), ui_(std::move(ui)), clock_(clock)
{
}

std::int32_t MailTransportAgent::Destroy()
{
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        StopDeliveryThreads();
        initialised_ = false;
    }
    std::deque<std::unique_ptr<QueuedMessage>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    for (const auto& message : dropped)
        LogText(Status_Error, DroppedText(message->GetId()));
    delete this;
    return 0;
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
        // New settings may carry the mended password.
        loginRefusedAt_ = 0;
    }

    std::lock_guard lifecycle(lifecycleMutex_);
    if (!read->useMailer) {
        if (initialised_) {
            StopDeliveryThreads();
            initialised_ = false;
        }
        return 0;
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

    // The copy is made before the lock is taken; under it only the queue and,
    // once every 65,536 ids, the status table may grow.
    std::unique_ptr<QueuedMessage> copy;
    try {
        copy = std::make_unique<QueuedMessage>();
        copy->CopyFrom(message);
        if (!copy->prebuilt.empty() && !AcceptPrebuiltMessage(*copy))
            return -1;
    } catch (const std::bad_alloc&) {
        LogText(Status_Error, kCannotAllocateText);
        return -1;
    }

    std::uint32_t given = 0;
    bool stored = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Ids are never reused: once the counter is spent, nothing more is taken.
        if (lastId_ != std::numeric_limits<std::uint32_t>::max()) {
            given = lastId_ + 1;
            copy->SetId(given);
            wake = queue_.empty() || emptyWaiters_ > wakeTokens_;
            try {
                status_.Reserve(given);
                queue_.push_back(std::move(copy));
                stored = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (stored) {
            lastId_ = given;
            status_.Publish(given, kStatusWaiting);
            wake = wake && GrantWake();
        }
    }
    if (!stored) {
        LogText(Status_Error, kCannotAllocateText);
        return -1;
    }
    // Only a thread waiting for work needs waking; a busy one goes on by itself.
    if (wake)
        workAvailable_.notify_one();
    id = given;
    LogText(Status_Info, SpooledText(given));
    return 0;
}

std::int32_t MailTransportAgent::GetStatus(std::uint32_t id, std::int32_t& status)
{
    const std::optional<std::int32_t> found = status_.Get(id);
    if (!found)
        return -1;
    status = *found;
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
            threads_.emplace_back(&MailTransportAgent::DeliveryLoop, this,
                                  stopSource_.get_token(), threads_.size());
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
    stopSource_.request_stop();
    wakeup_.notify_all();
    workAvailable_.notify_all();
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
