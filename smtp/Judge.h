// The one place where a reply or a local failure becomes part of the
// outcome, and where what it means is decided: whether the dialogue may go
// on, what it does to the recipients, and what the caller may conclude from
// the outcome (a login refused, a server turning connections away). Every
// decision reads typed values; none parses a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "DeliveryOutcome.h"
#include "SmtpReply.h"
#include "SmtpStage.h"

namespace mailagent {

// Reply classes (RFC 5321 4.2.1), by first digit.
inline constexpr int kPositiveClass = 2;
inline constexpr int kIntermediateClass = 3;
inline constexpr int kTransientClass = 4;
inline constexpr int kPermanentClass = 5;

constexpr int ReplyClass(int code)
{
    return code / 100;
}

// A 5yz to these refuses the message for every recipient of the transaction;
// one to the greeting, EHLO or the login says nothing about the message.
bool IsTransactionStage(Stage stage);

// The server's reply to `stage`'s command ends the outcome so far.
void NoteReply(DeliveryOutcome& outcome, Stage stage, const Reply& reply);
// A failure of this side ends it.
void NoteFailure(DeliveryOutcome& outcome, Stage stage, LocalCause cause, std::string detail = {});

// The reply lets the dialogue go on past `stage`: a 2yz, 354 to DATA, 220
// to STARTTLS. (A login step's code is its mechanism's, see SmtpAuth.h.)
bool Accepts(Stage stage, int code);

// A 421: the server closes the channel, whatever the command was (RFC 5321 3.8).
bool ClosesChannel(const DeliveryOutcome& outcome);
// A 4yz greeting: "too many connections", which says nothing of the message.
bool TurnedAwayAtConnect(const DeliveryOutcome& outcome);
// A server, not this side, refused the credentials. A refusal of the
// command itself (504 to "auth LOGIN") says nothing of the password.
bool LoginRefused(const DeliveryOutcome& outcome);
// A login is due but the server offers no AUTH, or not the mechanism set: a
// fault of the settings, which no retry of the same ones mends.
bool LoginImpossible(const DeliveryOutcome& outcome);

// Settles the recipients `offered` in one transaction: each refused at RCPT
// TO for good, and the others by how the transaction ended.
void SettleOffered(DeliveryOutcome& outcome, const std::vector<std::size_t>& offered,
                   bool delivered, bool refused);
// The same once the reply to the end of data came, or, with none, the
// attempt broken by `broken`.
void SettleEndOfData(DeliveryOutcome& outcome, const std::vector<std::size_t>& offered,
                     const Reply* reply, LocalFailure broken);

}  // namespace mailagent
