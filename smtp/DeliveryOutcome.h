// What one Send achieved, as values to decide from; the response text is
// the same outcome for people.
//
// A recipient is settled once a server accepted the message for it or
// refused it with a 5yz reply (RFC 5321 4.2.1: not to be repeated); every
// other recipient stays pending and is offered again at the next attempt.
#pragma once

#include <string>
#include <vector>

#include "SmtpStage.h"

namespace mailagent {

enum class ReplyOrigin : std::uint8_t {
    Mailer,  // one of the mailer's fixed texts: nothing a server said
    Server,  // a reply a server sent
};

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
};

struct DeliveryOutcome {
    // The stage the last attempt reached, and the reply (or fixed text) it ended with.
    Stage stage = Stage::Connect;
    ReplyOrigin origin = ReplyOrigin::Mailer;
    int code = 0;
    std::string text;
    // One entry per recipient offered, in the mailer's order.
    std::vector<RecipientOutcome> recipients;
    LoginNote login = LoginNote::None;

    std::size_t Count(RecipientFate fate) const;
    // A server, not the mailer, refused the login.
    bool LoginRefused() const;
};

// The reply code at the start of `text`: three digits, else 0.
int LeadingCode(std::string_view text);

}  // namespace mailagent
