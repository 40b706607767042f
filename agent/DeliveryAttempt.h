// One delivery attempt of one message: the mailer built from the settings
// and the message, the dialogue, and the judging of its typed outcome (which
// recipients are settled, the status, the log entries). It keeps no state of
// its own between attempts, so it needs no lock; what it notes for later
// attempts goes to the login gate and the per-server session counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "Clock.h"
#include "DeliveryOutcome.h"
#include "DialogueRelay.h"
#include "DkimConfig.h"
#include "KeptSession.h"
#include "LoginGate.h"
#include "LoginSecrets.h"
#include "MailSettings.h"
#include "QueuedMessage.h"
#include "RefusalCounts.h"
#include "Registry.h"
#include "ServerSessions.h"
#include "SpooledMessage.h"
#include "StatusTable.h"

namespace mailagent {

class SmtpMailer;

// What an attempt means for the message.
enum class Verdict {
    Delivered,  // no recipient pending, at least one accepted it
    Refused,    // every recipient refused for good: out of the queue
    Retry,      // recipients pending: back into the queue
    Deferred,   // turned away at connect while other sessions ran: no attempt
    Held,       // sent but for the end of data, which goes with the next message
};

// What an attempt found out about its server's connection.
struct ServerReach {
    enum class Kind {
        Unknown,      // no word: nothing was tried, or it went no further than this side
        Answered,     // the server greeted, whatever it said then
        Unreachable,  // refused, unreachable, out of time, or closed or turned away at the greeting
        Lost,         // the connection broke after the greeting, before QUIT
    };
    Kind kind = Kind::Unknown;
    std::string reason;  // why it is unreachable, printable
};

// Told what a queued attempt found out about its server as soon as it is
// known, before the message's own outcome is logged.
class ReachObserver {
public:
    virtual void Found(const ServerReach& reach) = 0;

protected:
    ~ReachObserver() = default;
};

// What a delivery uses of the settings, copied for each attempt.
struct DeliverySettings {
    std::string serverName;
    std::uint16_t port = 25;
    AuthMethod authMethod = AuthMethod::None;
    std::string userName;
    std::string password;
    std::string passwordCommand;
    std::string sender;
    // A relay with a login to make; MX delivery never logs in.
    bool LogsIn() const { return !serverName.empty() && authMethod != AuthMethod::None && !userName.empty(); }
};

// Credentials are for the configured relay alone: with MX delivery
// (`useMxLookup`) the mailer gets none.
void HandOverAuthentication(SmtpMailer& mailer, bool useMxLookup, AuthMethod method,
                            const std::string& userName, const std::string& password);

// A provider's known login refusal in plain words; empty for any other outcome.
std::string_view RefusalHint(const DeliveryOutcome& outcome);

class DeliveryAttempt {
public:
    // All must outlive the attempt; `log` may be null.
    DeliveryAttempt(Error_Handler* log, Clock& clock, StatusTable& status, LoginGate& logins,
                    ServerSessions& servers, DialogueRelay& dialogue, RefusalCounts& refusals)
        : log_(log), clock_(clock), status_(status), logins_(logins), servers_(servers), dialogue_(dialogue),
          refusals_(refusals)
    {
    }

    // One attempt of `message` to `server` (empty: the recipients' mail
    // exchangers, without the credentials). `response` receives the
    // mailer's response. A stop through `cancel` ends the dialogue as a
    // failure. With `kept` (a delivery thread's connection) the attempt is
    // one of the queue's: it may be deferred or held, and its login counts
    // at the gate; without it (the test mail) a failure is final. With
    // `renewTokens`, `password` is an access token: refused, it is replaced
    // once and the login tried again on a new connection. With `reach`, a
    // queued attempt tells what it found out about the server; one the
    // server took no connection for logs nothing of the message, as the
    // observer tells of the server once for all its messages.
    Verdict Run(const std::string& server, std::uint16_t port, AuthMethod authMethod,
                const std::string& userName, const std::string& password, const std::string& sender,
                SpooledMessage& message, std::string& response, std::stop_token cancel, LoginNote* login,
                KeptSession* kept, LoginSecrets* renewTokens = nullptr, ReachObserver* reach = nullptr);
    // The keys every attempt from now on signs with; null: none signs.
    void SetSigning(std::shared_ptr<const DkimKeys> keys) { signing_.store(std::move(keys)); }
    // Settles the recipients from the typed outcome, sets the status, logs.
    // `queued`: a failed attempt is tried again, so the message reads waiting
    // (the test mail is not, so it reads failed).
    Verdict Judge(QueuedMessage& message, const DeliveryOutcome& outcome, const std::string& response,
                  bool queued);
    // The server a message goes to: the relay, or the recipient's domain.
    static std::string ServerKey(const std::string& server, const QueuedMessage& message);
    // The same as the log names it: "server HOST:PORT", or with MX delivery
    // "the mail exchangers of DOMAIN".
    static std::string RouteOf(const std::string& server, std::uint16_t port, const QueuedMessage& message);

private:
    void Log(Enum_Status severity, const std::string& text);
    // Signs the mailer's message; at the message's first attempt, tells
    // when its From will not align with the signing domain.
    void Sign(SmtpMailer& mailer, const DkimKeys& keys, const QueuedMessage& message, const std::string& sender);

    Error_Handler* const log_;
    Clock& clock_;
    StatusTable& status_;
    LoginGate& logins_;
    ServerSessions& servers_;
    DialogueRelay& dialogue_;
    RefusalCounts& refusals_;
    // Set at Init, read by every attempt: the one piece of state kept here.
    std::atomic<std::shared_ptr<const DkimKeys>> signing_;
};

}  // namespace mailagent
