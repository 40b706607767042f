// One delivery thread's work: pass after pass it takes the next due message
// from the scheduler and delivers it with a delivery attempt, keeping its
// connection open between messages to the same server and closing it once
// it has idled for kIdleSessionSeconds. Every outcome goes to the queue
// store, after the notice it brings the message's sender, if any. What a worker keeps (its connection, a message whose end of data
// the connection holds back, its last outcome records) is its thread's
// alone, so it has no lock; the parts it uses have theirs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "ChangeFeed.h"
#include "Clock.h"
#include "DeliveryAttempt.h"
#include "DeliveryScheduler.h"
#include "DialogueRelay.h"
#include "FailureNotices.h"
#include "KeptSession.h"
#include "LoginGate.h"
#include "LoginSecrets.h"
#include "QueueHolder.h"
#include "QueuedMessage.h"
#include "Registry.h"
#include "Secrets.h"
#include "ServerAvailability.h"
#include "ServerSessions.h"
#include "StatusTable.h"

namespace mailagent {

// A connection kept for the next message is closed with QUIT after this long
// without one.
inline constexpr std::time_t kIdleSessionSeconds = 5;
// A delivery thread runs at most this many outcome records ahead of the
// disk: a kill repeats no more than its attempt in progress and this many
// before it. Fewer put a commit's wait into many passes on a fast link.
inline constexpr std::size_t kOutcomesAhead = 4;

// The settings a delivery uses, copied for each attempt; Init replaces them.
class SharedDeliverySettings {
public:
    DeliverySettings Get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void Set(DeliverySettings value)
    {
        std::lock_guard lock(mutex_);
        WipeSecret(value_.password);
        value_ = std::move(value);
    }
    // "Send Mail From", for a message that names no sender.
    std::string Sender() const
    {
        std::lock_guard lock(mutex_);
        return value_.sender;
    }
    // The relay; empty for the exchangers.
    std::string ServerName() const
    {
        std::lock_guard lock(mutex_);
        return value_.serverName;
    }
    // Without copying the password out.
    bool LogsIn() const
    {
        std::lock_guard lock(mutex_);
        return value_.LogsIn();
    }
    // The password leaves memory with the agent.
    void WipePassword()
    {
        std::lock_guard lock(mutex_);
        WipeSecret(value_.password);
    }

private:
    mutable std::mutex mutex_;
    DeliverySettings value_;
};

// Reads the settings again when the store changed since they were read, so
// that each attempt and each new connection uses what is stored now.
class SettingsSource {
public:
    // True when it read them again.
    virtual bool RefreshIfChanged() = 0;

protected:
    ~SettingsSource() = default;
};

// What the workers share; each outlives them.
struct DeliveryParts {
    Error_Handler* log;
    Clock& clock;
    StatusTable& status;
    DeliveryScheduler& scheduler;
    QueueHolder& queueFile;
    DeliveryAttempt& attempt;
    LoginGate& logins;
    ServerSessions& servers;
    ServerAvailability& availability;
    DialogueRelay& dialogue;
    const SharedDeliverySettings& settings;
    SettingsSource& settingsSource;
    LoginSecrets& secrets;
    FailureNotices& notices;
    ChangeFeed& changes;
};

class DeliveryWorker {
public:
    // Thread `index` delivers while index is below the session count and
    // idles above it; a stop through `cancel` cuts an attempt short.
    DeliveryWorker(const DeliveryParts& parts, std::stop_token cancel, std::size_t index)
        : parts_(parts), cancel_(cancel), index_(index), kept_(std::move(cancel))
    {
    }

    // The thread's loop, until the scheduler asks it to stop. The kept
    // connection is closed (with QUIT when it holds nothing back) before it
    // returns.
    void Run();

private:
    // Held: the message's end of data waits to go out with the next one.
    enum class PassOutcome { Delivered, Held, Idle };

    // The sequences of the last kOutcomesAhead outcome records.
    struct OutcomeTrail {
        std::array<std::uint64_t, kOutcomesAhead> recent{};
        std::size_t next = 0;
        void Add(std::uint64_t sequence)
        {
            recent[next] = sequence;
            next = (next + 1) % recent.size();
        }
        // What must be on disk before the next attempt; 0: nothing.
        std::uint64_t Oldest() const { return recent[next]; }
    };

    PassOutcome RunPass();
    PassOutcome Attempt(std::unique_ptr<SpooledMessage> message);
    // Records a judged message's outcome; one to be tried again goes back.
    PassOutcome Conclude(std::unique_ptr<SpooledMessage> message, Verdict verdict, const std::string& response);
    // Judges and records the held message once its end of data was answered.
    void ConcludeHeld();
    // QUIT on a kept connection that has waited kIdleSessionSeconds for a message.
    void CloseIfIdle();
    // Once the kept connection has closed, it holds none.
    void ForgetClosedKept();
    // When the kept connection is to close for idling; none when none is open.
    std::optional<std::time_t> KeptUntil();
    // Back until another session to any server ends, at the latest until
    // `latest` (0: kFewerSessionsSeconds from now).
    void WaitForASession(std::unique_ptr<SpooledMessage> message, const std::string& key, std::time_t latest = 0);
    // A relay login takes its turn at the gate until one passed: false while
    // another session has it; `taken` when this one has it and must end it.
    bool MayLogIn(const DeliverySettings& settings, bool& taken);
    // The password, the command's line or the access token for the login of
    // `copy`, into its password; false with the message put back to wait
    // when there is none (logged, and a dead sign-in holds logins).
    bool FindLoginSecret(DeliverySettings& copy, std::unique_ptr<SpooledMessage>& message);
    // Back into the queue; a message the queue has no room for is lost,
    // and logged.
    void PutBack(std::unique_ptr<SpooledMessage> message, bool markWaiting, std::time_t notBefore = 0);
    // Tells waiting hosts of the message's new state, once its record is
    // handed to the store and its entry logged.
    void Tell(const SpooledMessage& message, MessageOutcome outcome, const std::string& response);
    // The envelope sender of `message`, "Send Mail From" when it names none.
    std::string SenderOf(const SpooledMessage& message) const;
    void Log(Enum_Status severity, const std::string& text);
    // Marks `route` down or up by what an attempt found out, and tells of
    // the change once; `ticket` is the attempt's probe, if it was one.
    void NoteReach(const std::string& route, std::uint64_t ticket, const ServerReach& reach,
                   const std::string& server, std::uint16_t port);
    // Waiting messages that go by `route` with the relay `server` (or MX
    // delivery) on `port`, besides the one being tried.
    std::size_t WaitingFor(const std::string& route, const std::string& server, std::uint16_t port);

    const DeliveryParts& parts_;
    const std::stop_token cancel_;
    const std::size_t index_;
    KeptSession kept_;
    // The message whose end of data the connection holds back.
    std::unique_ptr<SpooledMessage> held_;
    OutcomeTrail outcomes_;
    // The server whose kept connection waits here for a message, if any.
    std::string idleFor_;
    // The last session this thread tried was not to be had.
    bool turnedAway_ = false;
};

}  // namespace mailagent
