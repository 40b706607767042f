#include "MailTransportAgent.h"

#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "AgentLogTexts.h"
#include "AgentSettings.h"
#include "NoticePolicy.h"
#include "Secrets.h"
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
        kept = queueFile_.HandBack();
    }
    settings_.WipePassword();
    if (kept != 0)
        LogText(Status_Warning, KeptText(kept));
    delete this;
    return 0;
}

HostObject* MailTransportAgent::QueryService(std::int32_t number)
{
    if (number == kDkimService)
        return &dkimKeys_;
    if (number == kSignInService)
        return &signIn_;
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

void MailTransportAgent::ApplySigning(const MailSettings& read, const DkimSettings& dkim)
{
    DkimKeys keys = LoadDkimKeys(dkim, read.sender);
    if (!keys.problem.empty())
        LogText(Status_Error, DkimUnusableText(keys.problem));
    const bool signs = SignsDelivery(dkim, keys, read.serverName.empty());
    attempt_.SetSigning(signs ? std::make_shared<const DkimKeys>(std::move(keys)) : nullptr);
}

void MailTransportAgent::ApplyDeliverySettings(const AgentSettings& read, const DkimSettings& signing)
{
    if (!read.password.empty())
        KeepSecretsFromDumps();
    DeliverySettings delivery;
    delivery.serverName = read.serverName;
    delivery.port = PortOf(read.serverPort);
    delivery.sender = read.sender;
    delivery.authMethod = AuthMethodOf(read.authType);
    delivery.userName = read.userName;
    delivery.password = read.password;
    delivery.passwordCommand = read.passwordCommand;
    settings_.Set(std::move(delivery));
    scheduler_.SetSessions(static_cast<std::size_t>(read.connections));
    scheduler_.SetExpiration(read.expirationHours);
    notices_.Configure({read.failureNotices, read.delayWarningHours, read.expirationHours});
    maxMessageSize_ = read.maxMessageSize;
    logins_.Reset();
    ShareLoginHold(read);
    // A message held back by the old settings is due by the new ones.
    scheduler_.LiftHolds();
    secrets_.Forget();
    ApplySigning(read, signing);
    inUse_ = read;
    WipeSecret(inUse_.password);
}

void MailTransportAgent::ShareLoginHold(const AgentSettings& read)
{
    // Without a login there is nothing to hold, and no digest to make: the
    // first use of the crypto library costs a process a millisecond.
    const std::optional<store::StoreFolder> folder = settings_.LogsIn() ? QueueFolder() : std::nullopt;
    std::error_code error;
    logins_.Share(folder && std::filesystem::is_directory(folder->Path(), error) ? folder->Path() : std::string(),
                  read);
}

bool MailTransportAgent::RefreshIfChanged()
{
    std::lock_guard refresh(refreshMutex_);
    if (!settingsWatch_.Changed())
        return false;
    std::optional<StoredSettings> read;
    try {
        read = settingsWatch_.Read();
    } catch (const std::bad_alloc&) {
    }
    // Unreadable now: the settings in use stand.
    if (!read)
        return false;
    const StoredSecretsWipe wipe(*read);
    // The token store shares the file: a refreshed token changes no setting.
    if (SameAsInUse(read->mail))
        return false;
    ApplyDeliverySettings(read->mail, read->signing);
    // New settings may send the messages held for a server elsewhere.
    scheduler_.LiftHolds();
    LogText(Status_Info, SettingsReadAgainText(read->mail.serverName, read->mail.serverPort));
    return true;
}

bool MailTransportAgent::SameAsInUse(const AgentSettings& read)
{
    DeliverySettings current = settings_.Get();
    const SecretWipe currentPassword(current.password);
    if (current.password != read.password)
        return false;
    AgentSettings withoutSecret = read;
    WipeSecret(withoutSecret.password);
    return withoutSecret == inUse_;
}

std::int32_t MailTransportAgent::ApplySettings()
{
    // A change committed after this read is seen by the delivery threads.
    std::optional<StoredSettings> stored = settingsWatch_.Read();
    if (!stored)
        return -1;
    const StoredSecretsWipe wipe(*stored);
    const AgentSettings& read = stored->mail;
    {
        std::lock_guard refresh(refreshMutex_);
        ApplyDeliverySettings(read, stored->signing);
    }

    std::lock_guard lifecycle(lifecycleMutex_);
    if (!read.useMailer) {
        if (initialised_) {
            StopDeliveryThreads();
            changes_.Halt();
            initialised_ = false;
            queueFile_.HandBack();
        }
        return 0;
    }
    QueueStore* store = queueFile_.Store();
    if (store == nullptr) {
        LogText(Status_Fatal, QueueUnusableText(queueFile_.LastProblem().text));
        return -1;
    }
    // The queue's folder may have been made only now.
    ShareLoginHold(read);
    if (!delivering_) {
        store->PurgeFinished(clock_.Now());
        BeginDelivery();
        // Loaded by Init, so that a Flush right after it finds every waiting
        // message; a thread starts for them as they are queued.
        queueFile_.Load();
        if (threadFailed_.exchange(false) && scheduler_.ThreadsStarted() == 0) {
            LogText(Status_Fatal, kThreadNotStartedText);
            StopDeliveryThreads();
            return -1;
        }
    }
    LogText(Status_Info, InitializedText(read.serverName, read.serverPort));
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

    std::uint32_t given = 0;
    std::string problem;
    try {
        ReadyMessage ready;
        if (const SpoolVerdict verdict = ReadyForStore(message, ready); verdict.refusal != SpoolRefusal::None) {
            LogText(Status_Error, MessageRefusedText(verdict.reason));
            return -1;
        }
        QueueStore* store = queueFile_.Store();
        if (store != nullptr)
            scheduler_.Spooling();
        given = store != nullptr ? store->Append(*ready.message, ready.header, clock_.Now(), problem,
                                                 CurrentNoticeRequest())
                                 : 0;
        if (given != 0)
            scheduler_.Spooled(given);
    } catch (const std::bad_alloc&) {
        LogText(Status_Error, kCannotAllocateText);
        return -1;
    }
    if (threadFailed_.exchange(false))
        LogText(Status_Error, kThreadNotStartedText);
    if (given == 0) {
        LogText(Status_Error, NotKeptText(problem.empty() ? queueFile_.LastProblem().text : problem));
        return -1;
    }
    id = given;
    LogText(Status_Info, SpooledText(given));
    return 0;
}

std::int32_t MailTransportAgent::SetNoticeRequest(const NoticeRequest& request)
{
    if (!IsSendableNoticeRequest(request)) {
        LogText(Status_Error, kNoticeRequestRefusedText);
        return -1;
    }
    const std::lock_guard lock(noticeMutex_);
    noticeRequest_ = request;
    return 0;
}

NoticeRequest MailTransportAgent::CurrentNoticeRequest() const
{
    const std::lock_guard lock(noticeMutex_);
    return noticeRequest_;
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
    QueueStore* store = id != 0 ? queueFile_.Store() : nullptr;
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

void MailTransportAgent::BeginDelivery()
{
    {
        std::lock_guard threads(threadsMutex_);
        stopSource_ = std::stop_source();
    }
    changes_.Resume();
    scheduler_.BeginThreads(this);
    delivering_ = true;
}

bool MailTransportAgent::StartThread(std::size_t index)
{
    std::lock_guard threads(threadsMutex_);
    try {
        threads_.reserve(threads_.size() + 1);
        threads_.emplace_back([this, cancel = stopSource_.get_token(), index] {
            // Counted out last, once the worker and its connection are gone,
            // so that a stop that waits for the threads sees them wholly done.
            struct Ended {
                DeliveryScheduler& scheduler;
                ~Ended() { scheduler.ThreadEnded(); }
            } ended{scheduler_};
            DeliveryWorker(parts_, cancel, index).Run();
        });
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // Fewer threads than asked for still deliver, only with fewer sessions.
    threadFailed_ = true;
    return false;
}

void MailTransportAgent::StopDeliveryThreads()
{
    if (!delivering_)
        return;
    delivering_ = false;
    // Attempts under way get a moment to end by themselves: one cut between
    // the end of the data and the server's reply would be sent again, by this
    // process's next start or by another holder. No thread starts after this.
    scheduler_.RequestStop(kStopGrace);
    std::vector<std::thread> stopping;
    {
        std::lock_guard threads(threadsMutex_);
        stopSource_.request_stop();
        stopping.swap(threads_);
    }
    for (std::thread& thread : stopping)
        thread.join();
}

void MailTransportAgent::EndDelivery()
{
    {
        std::lock_guard lifecycle(lifecycleMutex_);
        StopDeliveryThreads();
    }
    changes_.Halt();
}

void MailTransportAgent::SetStatus(std::uint32_t id, std::int32_t status)
{
    status_.Set(id, status);
}

void MailTransportAgent::LogText(Enum_Status severity, const std::string& text)
{
    if (log_ != nullptr)
        log_->Print_Out(severity, "%s", text.c_str());
}

}  // namespace mailagent
