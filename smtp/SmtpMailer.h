// The SMTP client: one outgoing message (a MessageDraft) with the envelope,
// the server and the login needed to deliver it. Built for one delivery
// attempt, filled, sent, read and destroyed. Raises no errors: setters answer
// true or false, and Send leaves its outcome in the response text ("250" in
// its first three characters means delivered) and as values in GetOutcome().
//
//   SmtpMailer.cpp        envelope, server and login settings
//   SmtpSession.cpp       Send: the dialogue with each server
//   SmtpAuth.cpp          the login, one row per mechanism
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Address.h"
#include "Base64.h"
#include "DeliveryOutcome.h"
#include "MessageComposer.h"
#include "DkimSigner.h"
#include "DsnRequest.h"
#include "MessageDraft.h"
#include "MessageSource.h"
#include "Socket.h"

namespace mailagent {

class DialogueTrace;
class KeptSession;
class SmtpChannel;
struct ServerProbe;

// The authentication types with a mechanism of their own.
inline constexpr std::int32_t kAuthTypeLogin = 1;
inline constexpr std::int32_t kAuthTypePlain = 2;

// Ends an attempt before AUTH when the relay is neither encrypted nor on
// this machine.
inline constexpr std::string_view kPasswordWithheldText =
    "554 Transaction failed: the server offers no encryption, so the password was not sent.";

// What the envelope names as the sender (RFC 5321 4.1.2).
enum class EnvelopeSender {
    None,     // no address: Send ends before the network
    Null,     // the null reverse-path of bounces and automatic replies
    Mailbox,  // the sender's address
};
// The sender text that stands for the null reverse-path: MAIL FROM:<>.
inline constexpr std::string_view kNullReversePath = "<>";
// The one reading of a sender text ("Name <address>", a bare address or
// kNullReversePath; control bytes dropped) that SetSender uses too.
EnvelopeSender EnvelopeSenderOf(std::string_view senderText);

class SmtpMailer {
public:
    // To, sender, subject, body, server, port (low 16 bits, host order), MX flag.
    SmtpMailer(const std::string& to, const std::string& sender, const std::string& subject,
               const std::string& body, const std::string& server, std::uint32_t port,
               bool useMxLookup);
    // The same with the body as bytes (it may hold NUL bytes).
    SmtpMailer(const std::string& to, const std::string& sender, const std::string& subject,
               const std::vector<std::uint8_t>& body, const std::string& server,
               std::uint32_t port, bool useMxLookup);
    SmtpMailer(bool useMxLookup, std::uint32_t port);
    ~SmtpMailer();

    SmtpMailer(const SmtpMailer&) = delete;
    SmtpMailer& operator=(const SmtpMailer&) = delete;

    // The message's setters are the draft's (MessageDraft.h).
    // kNullReversePath leaves the name and address empty: the envelope is
    // null, and only a prebuilt message can go, as it brings its own From.
    bool SetSender(const std::string& text);
    bool AddRecipient(const std::string& text, std::int16_t kind);
    bool RemoveRecipient(const std::string& address);
    void ClearRecipients();
    bool SetSubject(const std::string& subject);
    bool SetMessage(const std::string& text);
    bool SetMessage(const std::vector<std::uint8_t>& bytes);
    bool SetServer(const std::string& server);
    void SetAuthType(std::int32_t type);
    void SetUserName(const std::string& userName);
    void SetPassword(const std::string& password);
    const std::string& GetResponse() const { return response_; }
    // The last Send's outcome as values: what the response says, per recipient.
    const DeliveryOutcome& GetOutcome() const { return outcome_; }
    // Offers only the recipients whose address is in `addresses` at the next
    // Send; the others stay in the header.
    void OfferOnly(const std::vector<std::string>& addresses);
    void ClearAttachments();
    void ClearMessage();

    bool AddAttachment(const std::string& path);
    bool RemoveAttachment(const std::string& pathOrName);
    bool SetHtmlBody(const std::string& text);
    bool SetHtmlBody(const std::vector<std::uint8_t>& bytes);
    bool SetHtmlBodyFromFile(const std::string& path);

    // The message, read by the composer.
    const MessageDraft& GetDraft() const { return draft_; }

    // The whole DATA text, ending with "\r\n.\r\n", dated now.
    Bytes ComposeMessage() const;
    // The same, dated `now` in the local time zone; the Date line is left out
    // when `now` has no local time.
    Bytes ComposeMessage(std::time_t now) const;
    // The same with the Message-ID `messageId` ("<local@domain>") instead of a
    // fresh one (NewMessageId).
    Bytes ComposeMessage(std::time_t now, std::string_view messageId) const;

    // A whole message text that passed CheckPrebuiltMessage, sent instead of a
    // composed one; subject, bodies and attachments are then not sent, and the
    // recipients name only the envelope. Empty: compose as usual.
    void SetPrebuiltMessage(std::string text) { prebuilt_ = std::move(text); }
    // The header block decided when the message was spooled: every Send
    // composes under it (the body from the draft's parts), so that every
    // attempt and every transaction sends the same Date and Message-ID.
    // Without one each Send dates the message anew.
    void SetFixedHeader(FixedHeader header) { fixed_ = std::move(header); }
    // Every message text from now on goes out signed (DkimSigner.h), over
    // the exact bytes sent at this attempt.
    void SetDkimSigning(DkimSigning signing) { signing_ = std::move(signing); }
    // The sender's DSN request, for servers that offer DSN; none: no DSN
    // parameter goes out.
    void SetDsnRequest(std::optional<DsnRequest> request) { dsn_ = std::move(request); }
    // The message text of this mailer: the prebuilt one when set, else
    // composed, signed when asked; not yet framed for DATA (DataStream.h).
    // A source borrows from the mailer, which must outlive it unchanged;
    // signing reads it once through before it is returned.
    MessageSource MessageStream() const;
    // The same text whole.
    Bytes MessageText() const;

    // Delivers the message; the outcome is left in GetResponse(). A stop
    // requested through `cancel` fails the step in progress like a time-out.
    // With `kept`, a connection it holds to the same server is used for this
    // message, and the connection is left open in it for the next one.
    void Send(std::stop_token cancel = {}, KeptSession* kept = nullptr);
    // The dialogue with the configured server up to the login, then QUIT:
    // what it offers, whether TLS came up and the login works. Sends no
    // mail and needs no recipient; with MX lookup it checks nothing.
    void Probe(ServerProbe& probe, std::stop_token cancel = {});
    // Every line of the following dialogues goes to `trace` (may be null),
    // credentials masked; `trace` must outlive them.
    void SetTrace(DialogueTrace* trace) { trace_ = trace; }

    // Read access for tests and for the units above.
    std::int32_t GetAuthType() const { return authType_; }
    const std::vector<Recipient>& GetRecipients() const { return draft_.GetRecipients(); }
    const std::string& GetSenderAddress() const { return draft_.GetSenderAddress(); }
    EnvelopeSender GetEnvelopeSender() const { return envelopeSender_; }
    const std::string& GetServer() const { return relayOrNameServer_; }
    std::uint16_t GetPortHostOrder() const;
    bool UsesMxLookup() const { return useMxLookup_; }
    bool UsesAuth() const { return useAuth_; }
    // True when the last Send logged in over an unencrypted connection.
    bool SentCredentialsInClear() const { return outcome_.login == LoginNote::SentInClear; }

private:
    // The prebuilt or composed text before any signature.
    MessageSource UnsignedStream() const;
    Bytes UnsignedText() const;

    std::int32_t authType_ = 1;
    MessageDraft draft_;
    EnvelopeSender envelopeSender_ = EnvelopeSender::None;
    // The relay, or with MX lookup the name server asked for the exchangers.
    std::string relayOrNameServer_;
    std::uint16_t port_ = 0;  // network byte order
    bool useMxLookup_ = false;
    bool useAuth_ = false;
    std::string userName_;
    std::string password_;
    std::string response_;
    std::string prebuilt_;
    FixedHeader fixed_;  // none while its block is empty
    std::optional<DkimSigning> signing_;
    std::optional<DsnRequest> dsn_;
    DeliveryOutcome outcome_;
    DialogueTrace* trace_ = nullptr;

    friend class SmtpSession;  // the dialogue writes response_ and reads the credentials
};

}  // namespace mailagent
