// The agent the host drives: it keeps the settings, spools messages under
// numeric ids, answers status queries and delivers in the background on as
// many delivery threads as the "Connections" setting asks for, each taking
// the next message from the one queue.
//
// Invariants:
//  - mutex_ guards queue_, flushed_, the writes to status_, settings_,
//    sessions_, emptyWaiters_, wakeTokens_ and stopRequested_; it is never
//    held during an SMTP dialogue, while logging or while joining a delivery
//    thread. status_ is read without it.
//  - lifecycleMutex_ serialises the starting and stopping of the threads, so
//    at most one set of delivery threads exists.
//  - the queue holds only messages that wait; a message taken by a thread
//    belongs to it until it is put back or destroyed.
//  - the store is the queue's journal: Spool returns an id only once the
//    message is on disk; only the delivery threads load messages from the
//    store into the queue (ids above loadedUpTo_, one thread at a time under
//    loadMutex_), and only while this agent holds the store's delivery lock,
//    so a message is in at most one agent's queue.
//  - a wake (wakeTokens_, at most sessions_) is handed out by a Spool into an
//    empty queue or to a thread waiting for work; a thread that paces after a
//    failure is never cut short by one, as with a single thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "AgentLock.h"
#include "Clock.h"
#include "ConfigurationUi.h"
#include "DeliveryOutcome.h"
#include "DialogueRelay.h"
#include "KeptSession.h"
#include "MailSettings.h"
#include "MailTransportAgentInterface.h"
#include "MessageQueueView.h"
#include "QueueStore.h"
#include "QueuedMessage.h"
#include "Registry.h"
#include "StatusTable.h"
#include "mailagent.h"

namespace mailagent {

// The longest a delivery thread idles between passes after a failure, an
// expiry, a message put back to wait or an empty queue.
inline constexpr std::chrono::milliseconds kPollInterval{200};
// A connection kept for the next message is closed with QUIT after this long
// without one.
inline constexpr std::time_t kIdleSessionSeconds = 5;
// How long a server that turned a new connection away with 4yz while other
// sessions to it ran gets fewer sessions.
inline constexpr std::time_t kFewerSessionsSeconds = 60;
// Least time between the start of one attempt of a message and its next.
inline constexpr std::time_t kRetryWaitSeconds = 60;
// How long a stop lets attempts under way finish before it cuts them short.
inline constexpr std::chrono::milliseconds kStopGrace{500};
// After a server refused the login, the next login waits this long, so that
// a wrong password retried every minute cannot get the account locked.
inline constexpr std::time_t kLoginRetryWaitSeconds = 600;
// A delivery thread runs at most this many outcome records ahead of the
// disk: a kill repeats no more than its attempt in progress and this many
// before it. Fewer put a commit's wait into many passes on a fast link.
inline constexpr std::size_t kOutcomesAhead = 4;

// The envelope recipients still to be offered (the pending ones, else all)
// split into those an SMTP path can hold and those it cannot, with why: a
// row stored by another program or an older version may hold one.
struct RecipientSort {
    struct Unusable {
        std::string shown;  // printable
        std::string cause;
    };
    std::vector<std::string> usable;  // as the mailer names them
    std::vector<Unusable> unusable;
};
RecipientSort SortRecipients(const QueuedMessage& message);

class MailTransportAgent final : public IMailTransportAgent {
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
    // Reads the settings and starts (mail on) or stops (mail off) delivery;
    // with mail on, opens the queue store and loads its waiting messages.
    // -1 without a log sink, when the settings or the queue store cannot be
    // opened (logged with what to do), or when no thread can be started.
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
    std::int32_t TestMailSentPasswordInClear() override;
    // kMessageQueueService: the queue's state interface; else null.
    HostObject* QueryService(std::int32_t number) override;
    std::int32_t CheckServer(const std::string& server, std::int32_t port, std::int32_t authType,
                             const std::string& userName, const std::string& password,
                             ServerCheckResult& result) override;
    std::int32_t SetDialogueObserver(IDialogueObserver* observer) override;
    // As Spool, the text read from `fd` a piece at a time and judged as
    // Spool judges a prebuilt one.
    std::int32_t SpoolFile(const QueuedMessage& message, std::int32_t fd, std::uint32_t& id,
                           SpoolVerdict& verdict) override;

    // One attempt of `message`: builds a mailer from the values, sends,
    // records the outcome in the status table and logs it. 0 when the
    // message is delivered, else -1; `response` receives the mailer's
    // response in both cases. A stop through `cancel` ends the dialogue as a
    // failure. An empty `server` delivers to the recipients' mail exchangers,
    // without the credentials.
    std::int32_t DeliverMessage(const std::string& server, std::uint16_t port,
                                std::int32_t authType, const std::string& userName,
                                const std::string& password, const std::string& sender,
                                QueuedMessage& message, std::string& response,
                                std::stop_token cancel = {});

private:
    friend class MessageQueueView;

    // What an attempt means for the message.
    enum class Verdict {
        Delivered,  // no recipient pending, at least one accepted it
        Refused,    // every recipient refused for good: out of the queue
        Retry,      // recipients pending: back into the queue
        Deferred,   // turned away at connect while other sessions ran: no attempt
        Held,       // sent but for the end of data, which goes with the next message
    };
    // What the delivery thread copies under the lock for one attempt.
    struct DeliverySettings {
        std::string serverName;
        std::uint16_t port = 25;
        std::int32_t authType = 0;
        std::string userName;
        std::string password;
        std::string sender;
        // A relay with a login to make; MX delivery never logs in.
        bool LogsIn() const { return !serverName.empty() && authType != 0 && !userName.empty(); }
    };

    // Held: the message's end of data waits to go out with the next one.
    enum class PassOutcome { Delivered, Held, Idle };

    // The sequences of a thread's last kOutcomesAhead outcome records.
    struct OutcomeTrail {
        std::array<std::uint64_t, kOutcomesAhead> recent{};
        std::size_t next = 0;
        void Add(std::uint64_t sequence)
        {
            recent[next] = sequence;
            next = (next + 1) % recent.size();
        }
        // What must be on disk before the thread's next attempt; 0: nothing.
        std::uint64_t Oldest() const { return recent[next]; }
    };

    // What one delivery thread keeps between its passes.
    struct Seat {
        explicit Seat(std::stop_token cancel) : kept(std::move(cancel)) {}
        KeptSession kept;
        // The message whose end of data the connection holds back.
        std::unique_ptr<QueuedMessage> held;
        OutcomeTrail outcomes;
        // The server whose kept connection waits here for a message, if any.
        std::string idleFor;
    };

    ~MailTransportAgent() = default;

    // Init after the log sink check: reads, stores, starts or stops.
    std::int32_t ApplySettings();
    // Starts threads until `count` run; false when not even one does.
    bool StartDeliveryThreads(std::size_t count);
    void StopDeliveryThreads();
    // Thread `index` delivers while index < sessions_ and parks above it.
    // Each thread keeps its connection open between messages to the same
    // server and closes it once it has idled for kIdleSessionSeconds.
    void DeliveryLoop(std::stop_token cancel, std::size_t index);
    PassOutcome RunPass(std::stop_token cancel, std::size_t index, Seat& seat);
    bool WaitForNextPass(std::size_t index);
    // Under mutex_: adds a wake unless sessions_ are pending already.
    bool GrantWake();
    PassOutcome Attempt(std::unique_ptr<QueuedMessage> message, std::stop_token cancel,
                        Seat& seat);
    // Records a judged message's outcome; one to be tried again goes back.
    PassOutcome Conclude(std::unique_ptr<QueuedMessage> message, Verdict verdict,
                         const std::string& response, Seat& seat);
    // Judges and records the held message once its end of data was answered.
    void ConcludeHeld(Seat& seat);
    // QUIT on a kept connection that has waited kIdleSessionSeconds for a message.
    void CloseIfIdle(KeptSession& kept);
    void PutBack(std::unique_ptr<QueuedMessage> message, bool markWaiting);
    // Checks and completes a prebuilt text in the agent's own copy; false,
    // with the reason logged, when it cannot be sent.
    bool AcceptPrebuiltMessage(QueuedMessage& copy);
    // The header `text` (a whole message, or its header alone) with Bcc
    // removed and From, Date and Message-ID added where missing; false when
    // no From field can be had.
    bool CompleteHeader(const std::string& senderText, std::string_view text, std::string& completed);
    // Why `message` cannot be queued, from its envelope alone; None when it can.
    SpoolVerdict JudgeEnvelope(const QueuedMessage& message, bool prebuilt) const;
    // Why its text cannot: over "Maximum Message Size", or bytes no server takes.
    SpoolVerdict JudgeText(const QueuedMessage& message) const;
    // Records a message the store kept under `given` and wakes a thread for it.
    void PublishSpooled(std::uint32_t given);
    Verdict DeliverOnce(const std::string& server, std::uint16_t port, std::int32_t authType,
                        const std::string& userName, const std::string& password,
                        const std::string& sender, QueuedMessage& message, std::string& response,
                        std::stop_token cancel, LoginNote* login, KeptSession* kept);
    // Settles the recipients from the typed outcome, sets the status, logs.
    Verdict Judge(QueuedMessage& message, const DeliveryOutcome& outcome,
                  const std::string& response);
    // The server a message goes to: the relay, or the recipient's domain.
    static std::string ServerKey(const std::string& server, const QueuedMessage& message);
    // Counts a session to `key` unless the server has as many connections
    // from us as it takes for now (the seat's own kept one aside); false then.
    bool TakeSession(const std::string& key, Seat& seat);
    // Ends the count; a seat that keeps its connection open still holds one.
    void ReleaseSession(const std::string& key, Seat& seat);
    // Once the seat's kept connection has closed, it holds none.
    void ForgetClosedKept(Seat& seat);
    // Under mutex_: the seat's kept connection no longer waits idle.
    void ForgetIdle(Seat& seat);
    // After a 4yz at connect: true, with the server's sessions lowered to the
    // other connections it has from us, running or kept; false when none.
    bool LowerSessions(const std::string& key);
    void HoldLogins();
    // True while a refused login holds back the next one.
    bool LoginsHeld(const DeliverySettings& settings);
    // Until a login with the current settings has passed, sessions log in
    // one at a time, so that a wrong password is refused once and not once
    // per session. False while another session has the turn; `taken` when
    // this one has it and must end it with EndLoginTurn.
    bool TakeLoginTurn(const DeliverySettings& settings, bool& taken);
    void EndLoginTurn();
    void NoteLoginPassed();
    void SetStatus(std::uint32_t id, std::int32_t status);
    void LogText(Enum_Status severity, const std::string& text);

    // Why the store is not open: the kind, and the text for people.
    struct StoreProblemNote {
        QueueFault fault = QueueFault::None;
        std::string text;
    };
    // The store, opened on first use, and tried again after a fault that
    // passes; null with storeProblem_ set when it cannot be used.
    QueueStore* Store();
    StoreProblemNote StoreProblem();
    // No store open and no queue file on disk: readers see an empty queue
    // without making one.
    bool NoQueueFileYet();
    bool Running() const { return initialised_; }
    bool DeliversHere() const { return initialised_ && deliversHere_; }
    // Takes the delivery lock when free and loads what is new in the store.
    // Delivery threads, or Init while none runs.
    void LoadFromStore();
    // After the threads have ended: outcomes on disk, queue emptied, lock
    // given up. How many messages wait in the store for the next start.
    std::size_t HandBackQueue();
    bool TakeFlushMark(std::uint32_t id);
    Error_Handler* const log_;
    const ConfigurationUi ui_;
    Clock& clock_;

    std::atomic<bool> initialised_{false};
    std::atomic<LoginNote> testMailLogin_{LoginNote::None};
    DialogueRelay dialogue_;
    // Set while this agent holds the store's delivery lock.
    std::atomic<bool> deliversHere_{false};

    // The lock and what it guards start a cache line of their own, so that
    // Spool's read of the read-mostly fields above does not miss whenever
    // another thread takes the lock.
    alignas(kCacheLine) AgentLock mutex_;
    // Threads that pace wait on wakeup_ (woken only to stop); threads that
    // found the queue empty wait on workAvailable_.
    std::condition_variable wakeup_;
    std::condition_variable workAvailable_;
    DeliverySettings settings_;
    std::int32_t expirationHours_ = 24;
    std::deque<std::unique_ptr<QueuedMessage>> queue_;
    StatusTable status_;
    std::size_t sessions_ = kDefaultConnections;
    // "Maximum Message Size"; 0 takes any size.
    std::atomic<std::int64_t> maxMessageSize_{kDefaultMaxMessageSize};
    std::size_t emptyWaiters_ = 0;
    std::size_t wakeTokens_ = 0;
    // 0, or when the last refused login was; cleared by new settings.
    std::time_t loginRefusedAt_ = 0;
    // A session got past the login since the settings were last read.
    bool loginPassed_ = false;
    bool loginTurnTaken_ = false;
    // Sessions per server, and the lower number a busy server asked for.
    struct ServerLoad {
        std::size_t running = 0;
        std::size_t idleKept = 0;  // connections kept open between messages
        std::size_t allowed = 0;   // 0: as many as sessions_
        std::time_t allowedUntil = 0;
    };
    std::map<std::string, ServerLoad> load_;
    bool stopRequested_ = false;
    // Delivery threads started and not yet ended; threadsEnded_ tells of each end.
    std::size_t runningThreads_ = 0;
    std::condition_variable threadsEnded_;
    bool spooledSinceLoad_ = false;
    // Ids whose retry wait a Flush lifted.
    std::unordered_set<std::uint32_t> flushed_;

    std::mutex storeMutex_;
    std::unique_ptr<QueueStore> store_;
    StoreProblemNote storeProblem_;
    std::mutex loadMutex_;
    std::uint32_t loadedUpTo_ = 0;
    std::chrono::steady_clock::time_point lastLoad_{};
    MessageQueueView queueView_{*this};

    std::mutex lifecycleMutex_;
    std::vector<std::thread> threads_;
    // Made afresh for each set of threads; none before the first.
    std::stop_source stopSource_{std::nostopstate};
};

}  // namespace mailagent
