// The agent the host drives: it keeps the settings, spools messages under
// numeric ids, answers status queries and delivers in the background on up
// to as many delivery threads as the "Connections" setting asks for, each
// taking the next message from the one queue. A thread starts when there is
// work no running one is free to take, and runs until delivery stops.
//
// It is the facade over the parts, each with its own lock: the scheduler
// (which message is due, when a thread looks again), the per-server session
// counts, the login gate, the delivery attempt, the notices to senders, and
// the hold on the queue file.
//
// Invariants:
//  - each delivery thread runs one DeliveryWorker; none of the locks is held
//    during an SMTP dialogue, while logging or while joining a thread.
//    status_ is read and set without a lock; its ids are published under
//    the scheduler's.
//  - lifecycleMutex_ serialises the beginning and stopping of delivery, so
//    at most one set of delivery threads exists; the scheduler starts its
//    threads, under its own lock, from the first BeginThreads to the stop;
//    threadsMutex_ keeps the started ones for the stop to join.
//  - the store is the queue's journal: Spool returns an id only once the
//    message is on disk; what the threads deliver comes from it through the
//    queue holder.
#pragma once

#include <atomic>
#include <memory>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ChangeFeed.h"
#include "AgentSettings.h"
#include "Clock.h"
#include "ConfigurationUi.h"
#include "DeliveryAttempt.h"
#include "DeliveryScheduler.h"
#include "DeliveryWorker.h"
#include "DeliveryOutcome.h"
#include "DialogueRelay.h"
#include "DkimKeysService.h"
#include "FailureNotices.h"
#include "KeptSession.h"
#include "LoginGate.h"
#include "LoginSecrets.h"
#include "MailSettings.h"
#include "MailTransportAgentInterface.h"
#include "MessageQueueView.h"
#include "QueueHolder.h"
#include "QueueStore.h"
#include "QueuedMessage.h"
#include "Registry.h"
#include "ServerAvailability.h"
#include "ServerSessions.h"
#include "SettingsWatch.h"
#include "SignInService.h"
#include "StatusTable.h"
#include "mailagent.h"

namespace mailagent {

struct PrebuiltVerdict;

// Why a prebuilt text's header cannot be sent, as SpoolVerdict says it.
SpoolVerdict PrebuiltHeaderRefusal(const PrebuiltVerdict& verdict);

// How long a stop lets attempts under way finish before it cuts them short.
inline constexpr std::chrono::milliseconds kStopGrace{500};

class MailTransportAgent final : public IMailTransportAgent, private SettingsSource, private ThreadStarter {
public:
    // `log` is the host's and may be null (Init and Spool then refuse);
    // `clock` must outlive the agent.
    MailTransportAgent(Error_Handler* log, ConfigurationUi ui = {},
                       Clock& clock = SystemClock::Instance());

    MailTransportAgent(const MailTransportAgent&) = delete;
    MailTransportAgent& operator=(const MailTransportAgent&) = delete;

    // Stops the threads (cancelling attempts in progress), keeps the waiting
    // messages in the store for the next start (logging how many), and
    // deletes the agent. Returns 0.
    std::int32_t Destroy() override;
    std::int32_t IsReady() override;
    // Reads the settings and begins (mail on) or stops (mail off) delivery;
    // with mail on, opens the queue store and loads its waiting messages,
    // a thread started for them when there are any. -1 without a log sink,
    // or when the settings or the queue store cannot be opened (logged with
    // what to do).
    std::int32_t Init() override;
    // The dialogue hook's answer, or -1 without one.
    std::int32_t Configure() override;
    // Returns once the message is on disk. -1 without a log sink, before
    // Init, without memory, or when the store cannot keep it (logged with
    // the cause); no id is used up then.
    std::int32_t Spool(const QueuedMessage& message, std::uint32_t& id) override;
    std::int32_t GetStatus(std::uint32_t id, std::int32_t& status) override;
    // Delivers a fresh record (id 0) to `recipient` with the values given.
    std::int32_t SendTestMail(const std::string& server, std::int32_t port, std::int32_t authType,
                              const std::string& userName, const std::string& password,
                              const std::string& sender, const std::string& recipient,
                              const std::string& subject, const std::string& body,
                              std::string& response) override;
    std::int32_t RenderConfiguration(const std::string& pngPath) override;
    std::int32_t TestMailPasswordNote() override;
    // kMessageQueueService: the queue's state interface; kDkimService: the
    // DKIM keys; kSignInService: the OAuth 2.0 sign-in; else null.
    HostObject* QueryService(std::int32_t number) override;
    std::int32_t CheckServer(const std::string& server, std::int32_t port, std::int32_t authType,
                             const std::string& userName, const std::string& password,
                             ServerCheckResult& result) override;
    std::int32_t SetDialogueObserver(IDialogueObserver* observer) override;
    // As Spool, the text read from `fd` a piece at a time and judged as
    // Spool judges a prebuilt one.
    std::int32_t SpoolFile(const QueuedMessage& message, std::int32_t fd, std::uint32_t& id,
                           SpoolVerdict& verdict) override;
    // Judges each message as Spool does and keeps those that pass in one
    // commit of the store; logs each refusal and each id as Spool does.
    std::int32_t SpoolMany(const std::vector<QueuedMessage>& messages, std::vector<SpoolResult>& results) override;
    // Logs and refuses one no server could be sent.
    std::int32_t SetNoticeRequest(const NoticeRequest& request) override;

private:
    friend class MessageQueueView;

    ~MailTransportAgent() = default;

    // Init after the log sink check: reads, stores, starts or stops.
    // The keys delivery signs with from now on, by the settings just read.
    void ApplySigning(const MailSettings& read, const DkimSettings& dkim);
    std::int32_t ApplySettings();
    // What the delivery threads use of the settings read, from their next
    // attempt; under refreshMutex_.
    void ApplyDeliverySettings(const AgentSettings& read, const DkimSettings& signing);
    // For the delivery threads, before each attempt.
    bool RefreshIfChanged() override;
    // Other processes see this one's login hold for `read`, and it theirs.
    void ShareLoginHold(const AgentSettings& read);
    // Under refreshMutex_: `read` holds what the delivery uses now.
    bool SameAsInUse(const AgentSettings& read);
    // Delivery threads start from now on, as the scheduler asks for them.
    void BeginDelivery();
    // The scheduler's: under its lock.
    bool StartThread(std::size_t index) override;
    void StopDeliveryThreads();
    // The queue's EndDelivery: the threads stop, and every wait for changes returns.
    void EndDelivery();
    // Checks and completes a prebuilt text in the agent's own copy; why it
    // cannot be sent, or None.
    SpoolVerdict AcceptPrebuiltMessage(QueuedMessage& copy);
    // A message judged fit for the store, as the store is to keep it.
    struct ReadyMessage {
        const QueuedMessage* message = nullptr;  // the host's, or `completed`
        std::unique_ptr<QueuedMessage> completed;
        FixedHeader header;
    };
    // Judges `message` as Spool does and readies it: a prebuilt text is
    // completed once, in a copy of the agent's own, and a composed message
    // gets its header once, so that every attempt sends the same text. Why
    // it cannot be queued, or None.
    SpoolVerdict ReadyForStore(const QueuedMessage& message, ReadyMessage& ready);
    // The header block of a composed message, decided at Spool.
    FixedHeader FixComposedHeader(const QueuedMessage& message);
    // The header `text` (a whole message, or its header alone) with Bcc and
    // Resent-Bcc removed and From, Date and Message-ID added where missing;
    // false when no From field can be had.
    bool CompleteHeader(const std::string& senderText, std::string_view text, std::string& completed);
    // Why `message` cannot be queued, from its envelope alone; None when it can.
    SpoolVerdict JudgeEnvelope(const QueuedMessage& message, bool prebuilt) const;
    // Why its text cannot: over "Maximum Message Size", or bytes no server takes.
    SpoolVerdict JudgeText(const QueuedMessage& message) const;
    // The secret a test mail or a check logs in with, in place of the
    // password given; false with `response` saying why there is none.
    bool FindProbeSecret(const std::string& server, AuthMethod method,
                         const std::string& userName, std::string& secret, std::string& response);
    void SetStatus(std::uint32_t id, std::int32_t status);
    // The request the next message is spooled under.
    NoticeRequest CurrentNoticeRequest() const;
    void LogText(Enum_Status severity, const std::string& text);

    bool Running() const { return initialised_; }
    bool DeliversHere() const { return initialised_ && queueFile_.HoldsDelivery(); }

    Error_Handler* const log_;
    const ConfigurationUi ui_;
    Clock& clock_;
    LoginGate logins_{clock_};
    ServerSessions servers_{clock_};
    ServerAvailability availability_{clock_, kRetryWaitSeconds};

    std::atomic<bool> initialised_{false};
    // "Maximum Message Size"; 0 takes any size.
    std::atomic<std::int64_t> maxMessageSize_{kDefaultMaxMessageSize};
    std::atomic<LoginNote> testMailLogin_{LoginNote::None};
    DialogueRelay dialogue_;

    SharedDeliverySettings settings_;
    StatusTable status_;
    ChangeFeed changes_;
    DeliveryScheduler scheduler_{clock_, status_};
    LoginSecrets secrets_;

    QueueHolder queueFile_{log_, scheduler_};
    MessageQueueView queueView_{*this};
    RefusalCounts refusals_;
    DeliveryAttempt attempt_{log_, clock_, status_, logins_, servers_, dialogue_, refusals_};
    SettingsWatch settingsWatch_;
    // One thread reads changed settings while the others wait for them.
    std::mutex refreshMutex_;
    // The settings applied last, without the password.
    AgentSettings inUse_;
    FailureNotices notices_{log_, clock_, queueFile_, scheduler_};
    const DeliveryParts parts_{log_,      clock_,        status_,   scheduler_, queueFile_, attempt_, logins_,
                               servers_,  availability_, dialogue_, settings_,  *this,      secrets_, notices_,
                               changes_};
    DkimKeysService dkimKeys_;
    SignInService signIn_;

    mutable std::mutex noticeMutex_;
    NoticeRequest noticeRequest_;

    std::mutex lifecycleMutex_;
    // Between BeginDelivery and the stop; under lifecycleMutex_.
    bool delivering_ = false;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    // Made afresh for each set of threads; none before the first.
    std::stop_source stopSource_{std::nostopstate};
    // A thread could not be started; told once in a while, not under a lock.
    std::atomic<bool> threadFailed_{false};
};

}  // namespace mailagent
