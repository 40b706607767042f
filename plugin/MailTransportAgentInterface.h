// The agent as the host drives it. Slot order is fixed; operations are only
// ever added at the end. Results: 0 success, -1 failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostInterfaces.h"
#include "NoticeRequest.h"
#include "QueuedMessage.h"
#include "ServerCheck.h"

namespace mailagent {

// Answers of TestMailPasswordNote besides 0.
inline constexpr std::int32_t kPasswordWentInClear = 1;
inline constexpr std::int32_t kPasswordWithheld = 2;

// Why SpoolFile took no message. Numbers are kept: never renumber.
enum class SpoolRefusal : std::int32_t {
    None = 0,
    // The message itself: the same one is refused again, whenever it comes.
    TooLarge = 1,         // over "Maximum Message Size", or its header over what is read of one
    LineTooLong = 2,      // a line over 998 octets
    NulByte = 3,          // a NUL byte in the text
    MalformedHeader = 4,  // no header fields, or a line that is neither a field nor a continuation
    NoFromAddress = 5,    // no From field and no sender address to write one from
    BadAddress = 6,       // an envelope address RFC 5321 does not allow
    // The agent or its store: the same message may be taken later.
    NotReady = 100,    // no log sink, or not initialised
    NotKept = 101,     // the store could not keep it now
    Unreadable = 102,  // the text could not be read from the descriptor
};

inline constexpr bool SpoolRefusalLasts(SpoolRefusal refusal)
{
    return refusal != SpoolRefusal::None && static_cast<std::int32_t>(refusal) < 100;
}

struct SpoolVerdict {
    SpoolRefusal refusal = SpoolRefusal::None;
    std::string reason;  // printable, for the user: "line 3 is longer than 998 octets"
};

// What SpoolMany says of one message of a group.
struct SpoolResult {
    std::uint32_t id = 0;  // 0: not queued, and `verdict` says why
    SpoolVerdict verdict;
};

class IMailTransportAgent {
public:
    // Slot 0: stops delivery, keeps what is still queued for the next start
    // and frees the agent. Returns 0.
    virtual std::int32_t Destroy() = 0;
    // Slot 1: 0 when initialised, -1 otherwise.
    virtual std::int32_t IsReady() = 0;
    // Slot 2: reads the settings, starts or stops delivery.
    virtual std::int32_t Init() = 0;
    // Slot 3: shows the configuration dialog modally on the calling thread.
    virtual std::int32_t Configure() = 0;
    // Slot 4: copies `message` into the queue; `id` receives its new id.
    virtual std::int32_t Spool(const QueuedMessage& message, std::uint32_t& id) = 0;
    // Slot 5: the status of `id`: kStatusWaiting (also between the attempts
    // of a message that will be tried again), kStatusDelivered, or
    // kStatusFailed (final: expired, refused for good, removed); -1 with
    // `status` untouched for an unknown id.
    virtual std::int32_t GetStatus(std::uint32_t id, std::int32_t& status) = 0;
    // Slot 6: sends the test mail synchronously with the values given, outside
    // the queue, as message id 0; `response` receives the server's answer.
    virtual std::int32_t SendTestMail(const std::string& server, std::int32_t port,
                                      std::int32_t authType, const std::string& userName,
                                      const std::string& password, const std::string& sender,
                                      const std::string& recipient, const std::string& subject,
                                      const std::string& body, std::string& response) = 0;
    // Slot 7: renders the configuration page with the stored settings to a
    // PNG file without showing it (for the documentation); 0 or -1.
    virtual std::int32_t RenderConfiguration(const std::string& pngPath) = 0;
    // Slot 8: what the last SendTestMail did with the password, so the host
    // can tell its user: kPasswordWentInClear when it went unencrypted (only
    // a relay on a loopback address gets it so), kPasswordWithheld when the
    // relay offered no encryption and the password was not sent; else 0.
    // Formerly TestMailSentPasswordInClear: the same slot and answers.
    virtual std::int32_t TestMailPasswordNote() = 0;
    // Slot 9: the agent's service of `number` (kMessageQueueService,
    // kDkimService, kSignInService), or null.
    // It lives as long as the agent; its Release is still called once.
    virtual HostObject* QueryService(std::int32_t number) = 0;
    // Slot 10: connects to `server` (empty: delivery goes by MX, nothing is
    // checked), says EHLO, takes STARTTLS when offered, logs in when
    // `authType` asks for it, and QUITs: no mail is sent. The password goes
    // only where a delivery would send it. 0 when the server was reached
    // and, with credentials, the login worked (or with `server` empty); -1
    // otherwise, with the reason in `result.response`. Blocks for one
    // dialogue.
    virtual std::int32_t CheckServer(const std::string& server, std::int32_t port,
                                     std::int32_t authType, const std::string& userName,
                                     const std::string& password,
                                     ServerCheckResult& result) = 0;
    // Slot 11: from now on every SMTP dialogue's lines go to `observer`
    // (null: to none). It must outlive the agent or be unset first.
    virtual std::int32_t SetDialogueObserver(IDialogueObserver* observer) = 0;
    // Slot 12: as Spool for a record whose whole message text is read from
    // `fd` (from its start to its end; message.prebuilt is not read), in
    // pieces, so that a message of any size takes bounded memory. The text
    // becomes a queued message only once all of it is stored. -1 with
    // `verdict` saying why, else 0 with `id` set.
    virtual std::int32_t SpoolFile(const QueuedMessage& message, std::int32_t fd, std::uint32_t& id,
                                   SpoolVerdict& verdict) = 0;
    // Slot 13: spools `messages` as one group; `results` receives one entry
    // for each, in their order. Each is judged as Spool judges it, and one
    // refused for itself (its addresses, size or text: a verdict that
    // SpoolRefusalLasts) gets id 0 with its verdict while the others go on.
    // Those that pass are kept in one durable commit: when it returns either
    // all of them are on disk, with ids that rise in the order given, or
    // none is and each reads NotReady or NotKept. 0 when every message that
    // passed is queued (also when none passed), -1 when none is. A group is
    // one transaction: hundreds of messages make a good one, not millions.
    virtual std::int32_t SpoolMany(const std::vector<QueuedMessage>& messages,
                                   std::vector<SpoolResult>& results) = 0;
    // Slot 14: what the sender asks to be told about the messages this agent
    // object spools from now on (Spool, SpoolFile and SpoolMany): each keeps
    // the request it was spooled under, across restarts. Until the first
    // call, a default NoticeRequest. May be called from any host thread. -1,
    // and the request before stays, for one no server could be sent:
    // notifyNever with another NOTIFY, an unknown ret, or an envelopeId that
    // is over 100 octets or holds a byte outside 33..126.
    virtual std::int32_t SetNoticeRequest(const NoticeRequest& request) = 0;

protected:
    ~IMailTransportAgent() = default;
};

}  // namespace mailagent
