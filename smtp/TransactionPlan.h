// What one transaction sends to one server, from the message and what the
// server offered; no I/O. The extensions are used only when offered and
// only when the message needs them, so a server offering none gets the
// same bytes as before they were known:
//  - SIZE (RFC 1870): `SIZE=n`, n the octets of the message as it goes
//    after DATA with CR LF line ends, before dot-stuffing and without the
//    end-of-data line; over a nonzero announced limit nothing is sent;
//  - 8BITMIME (RFC 6152): `BODY=8BITMIME` for a body with 8-bit bytes;
//    without it such a body goes re-encoded (EightBitDowngrade.h);
//  - SMTPUTF8 (RFC 6531): for a non-ASCII address or a UTF-8 header; without
//    it a domain goes by its A-labels, and a non-ASCII local part or header
//    cannot go at all (there is no downgrade of either);
//  - DSN (RFC 3461): a sender's request (DsnRequest.h) as RET and ENVID on
//    MAIL FROM and NOTIFY and ORCPT on each RCPT TO; without DSN offered
//    the request stays with the caller, which honours it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"
#include "Capabilities.h"
#include "DeliveryOutcome.h"
#include "DsnRequest.h"
#include "EightBitDowngrade.h"

namespace mailagent {

// The message as the session holds it, read once per Send.
struct MessageForPlan {
    // The octets SIZE declares for the text as the mailer gives it (CR LF
    // line ends, not yet framed for DATA).
    std::uint64_t size = 0;
    // The text itself, kept only when its body has 8-bit bytes, for the
    // 7-bit form a server may need. A composed one is 7-bit throughout
    // (RFC 2047 headers, encoded bodies); only a prebuilt one may hold 8-bit
    // bytes.
    Bytes text;
    EightBitUse eightBit;
};

MessageForPlan ReadMessageForPlan(Bytes text, bool prebuilt);

// A recipient that cannot go to this server, and why.
struct LocalRefusal {
    std::size_t recipient = 0;  // an index into the outcome's recipients
    LocalFailure failure;
};

struct TransactionPlan {
    // Set when the message cannot go to this server at all.
    LocalFailure refusal;
    std::string reversePath;
    std::string mailParameters;  // " SIZE=1234 BODY=8BITMIME SMTPUTF8" or empty
    std::vector<std::size_t> offered;  // those that go into the envelope
    std::vector<std::string> forwardPaths;  // theirs, in the same order
    // After each RCPT TO's path, in the same order; empty when the request
    // does not go to this server.
    std::vector<std::string> recipientParameters;
    std::vector<LocalRefusal> refused;  // those that cannot
    // The message's 7-bit form, when this server needs one; else its own text goes.
    std::optional<Bytes> sevenBitText;
};

TransactionPlan PlanTransaction(const MessageForPlan& message, std::string_view reversePath,
                                const std::vector<RecipientOutcome>& recipients,
                                const std::vector<std::size_t>& offered, const Capabilities& offers,
                                const std::optional<DsnRequest>& dsn = std::nullopt);

// The octets SIZE declares for a message text: as it goes after DATA,
// before dot-stuffing and without the end-of-data line.
std::size_t DeclaredSize(std::string_view text);

// The reply code a refusal of this side stands for, for a recipient it settles.
int RefusalCode(LocalCause cause);

}  // namespace mailagent
