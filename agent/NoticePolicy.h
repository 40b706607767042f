// Who is told what about a message: a failure notice, a delay warning, a
// success notice, or nothing. Pure decisions from the sender's request and
// what is known of the message; when and how notices go is decided elsewhere.
#pragma once

#include <optional>
#include <string_view>

#include "DeliveryOutcome.h"
#include "DsnRequest.h"
#include "NoticeRequest.h"

namespace mailagent {

struct NoticeCircumstances {
    // The "Failure Notices" setting: notices for messages a host spooled.
    bool failureNoticesSetting = false;
    // The message is a notice or an automatic reply itself (IsItselfANotice):
    // telling its sender could start a loop.
    bool itselfANotice = false;
    // MAIL FROM:<>: there is nobody to tell.
    bool nullSender = false;
    // The server offered DSN and took the message with the request: what
    // happens after its 250 is its to report, not ours.
    bool serverTookRequest = false;
};

// A failure (refused for good, or expired) is reported to the sender.
bool GetsFailureNotice(const NoticeRequest& request, const NoticeCircumstances& facts);

// A message still waiting after the delay warning time is reported once.
bool GetsDelayWarning(const NoticeRequest& request, const NoticeCircumstances& facts);

enum class SuccessNotice {
    None,
    Delivered,  // put into the recipient's mailbox here
    Relayed,    // handed to a server that will not report its delivery
};

// After a delivery: a success notice when the sender asked for one and no
// server took the request over. `intoMailbox`: delivered into a local
// mailbox rather than handed to a server.
SuccessNotice SuccessNoticeFor(const NoticeRequest& request, const NoticeCircumstances& facts,
                               bool intoMailbox);

// What goes to a server that offers DSN; none for the default request, so
// that a message spooled without one sends the envelope it always did.
std::optional<DsnRequest> DsnRequestFor(const NoticeRequest& request);

// The server accepted the message for `recipient` along with the request:
// from there on it reports (NoticeCircumstances::serverTookRequest).
bool ServerTookRequest(const RecipientOutcome& recipient);

// A request a server could be sent: NEVER alone, a known RET, and an ENVID
// of at most kMaxEnvelopeIdOctets bytes from 33 to 126.
bool IsSendableNoticeRequest(const NoticeRequest& request);

// A message is a notice or an automatic reply when its Content-Type is
// multipart/report with report-type delivery-status, or its Auto-Submitted
// is anything but "no" (RFC 3834). The arguments are the unfolded field
// values, empty when the field is absent.
bool IsItselfANotice(std::string_view contentType, std::string_view autoSubmitted);

// The same, read from a message's header block (CR LF or LF lines, up to
// the first empty line; the rest is not read).
bool HeaderMarksANotice(std::string_view message);

}  // namespace mailagent
