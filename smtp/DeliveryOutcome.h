// What one Send achieved, as values to decide from. Its text for people is
// made only at the edge, by OutcomeText and ResponseText.
//
// A recipient is settled once a server accepted the message for it or
// refused it with a 5yz reply (RFC 5321 4.2.1: not to be repeated); every
// other recipient stays pending and is offered again at the next attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SmtpStage.h"

namespace mailagent {

enum class ReplyOrigin : std::uint8_t {
    Mailer,  // a failure of this side: nothing a server said
    Server,  // a reply a server sent
};

// Why an attempt ended without a server's word on it.
enum class LocalCause : std::uint8_t {
    None,                 // a server's reply ended it
    NoRecipient,          // the tests before the network
    NoSender,
    NoServer,
    ServerUnresolved,     // the configured server's name; detail: why
    NoMailExchangers,     // detail: the domain
    NullMx,               // the domain takes no mail (RFC 7505); detail: the domain
    NoSocket,
    ConnectFailed,        // detail: the endpoint and why
    SendBroke,            // the stage's command did not go out; detail: why
    ReceiveBroke,         // its reply did not come, or was no reply; detail: why
    TlsFailed,            // detail: the library's reason
    AuthWithoutEsmtp,     // a login is due but the server refused EHLO
    PasswordWithheld,     // a login is due but the relay offered no encryption
    MechanismUnknown,     // the setting names no mechanism this client has
    MechanismNotOffered,  // detail: the mechanism
    AuthNotOffered,       // a login is due but the server offers no AUTH; detail: what it offers
    // The message cannot go to this server as it is; none retries.
    MessageTooLarge,         // over the SIZE it announced; detail: both sizes
    EightBitNotConvertible,  // no 8BITMIME and a part that cannot be made 7-bit
    Utf8HeaderNotOffered,    // a UTF-8 header and no SMTPUTF8
    Utf8AddressNotOffered,   // a non-ASCII local part and no SMTPUTF8; detail: the address
    DomainNotConvertible,    // a domain IDNA2008 refuses; detail: the address
    // An attachment no longer has the size the message was reckoned with,
    // or can no longer be read: the message was not sent whole, and goes
    // again at the next attempt; detail: the file and what became of it.
    AttachmentChanged,
};

// RFC 3463: class.subject.detail, as in "5.1.1".
struct EnhancedCode {
    int klass = 0;
    int subject = 0;
    int detail = 0;

    bool operator==(const EnhancedCode&) const = default;
};

// The enhanced code at the start of a reply's text ("250 2.1.0 Ok"), when
// it carries one whose class matches the reply code's first digit.
std::optional<EnhancedCode> ReadEnhancedCode(int code, std::string_view text);

enum class RecipientFate : std::uint8_t {
    Pending,   // try again later: no reply, a 4yz, or the transaction broke
    Accepted,  // the message went to it
    Refused,   // a server refused it for good
};

enum class LoginNote : std::uint8_t {
    None,         // no credential went out
    SentInClear,  // it went unencrypted, which only a loopback relay gets
    Withheld,     // the relay offered no encryption, so none was sent
};

struct RecipientOutcome {
    std::string address;
    RecipientFate fate = RecipientFate::Pending;
    // The reply that settled it, or its RCPT TO reply; code 0 when none came.
    int code = 0;
    std::string text;
    std::optional<EnhancedCode> enhanced;  // that reply's, when it carried one
    // Its RCPT TO carried a DSN request (RFC 3461) and the server accepted
    // it: once the message is Accepted, the server reports on it.
    bool dsnAccepted = false;
};

// What a refusal's enhanced code says where its basic code cannot: a 550
// is a mailbox that does not exist as well as a policy's refusal.
enum class RefusalReason : std::uint8_t {
    Unstated,       // no enhanced code, or one that adds nothing
    NoSuchMailbox,  // x.1.1
    BadAddress,     // another x.1.y
    MailboxFull,    // x.2.2
    TooLarge,       // x.2.3, x.3.4
    Unavailable,    // another x.2.y: the mailbox is disabled or will not take mail
    Policy,         // x.7.y: the server's policy or security
    Content,        // x.6.0 to x.6.6: the content or its encoding
};

RefusalReason ReasonOf(const std::optional<EnhancedCode>& enhanced);

// The recipient's reply as it came, with what its enhanced code says of it:
// "550 5.7.1 Relaying denied (refused by the server's policy)".
std::string RecipientOutcomeText(const RecipientOutcome& recipient);

// A failure of this side, with what is known of it beyond its kind.
struct LocalFailure {
    LocalCause cause = LocalCause::None;
    std::string detail;  // printable
};

struct DeliveryOutcome {
    // The stage the last attempt reached, and how it ended there: with a
    // server's reply (origin Server: code, enhanced, text) or with a local
    // failure (origin Mailer: local; code 0).
    Stage stage = Stage::Connect;
    ReplyOrigin origin = ReplyOrigin::Mailer;
    int code = 0;
    std::optional<EnhancedCode> enhanced;
    std::string text;  // the server's reply, printable
    LocalFailure local;
    // One entry per recipient offered, in the mailer's order.
    std::vector<RecipientOutcome> recipients;
    LoginNote login = LoginNote::None;

    std::size_t Count(RecipientFate fate) const;
};

// A null MX refuses for good, with this code (RFC 7505 4.1 and 3.3).
inline constexpr int kNullMxCode = 556;

// The text the outcome stands for: the server's reply as it came, or the
// failure's fixed text with its detail.
std::string OutcomeText(const DeliveryOutcome& outcome);
// The same as the mailer's response: a reply that begins with 250 but did not
// deliver to everyone must not read as delivered to a caller that looks at
// the first three characters.
std::string ResponseText(const DeliveryOutcome& outcome);

}  // namespace mailagent
