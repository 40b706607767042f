// A sender's request for delivery status notifications (RFC 3461) as this
// client puts it into the envelope of a server that offers DSN: RET and
// ENVID on MAIL FROM, NOTIFY and ORCPT on each RCPT TO. Every value goes
// xtext-encoded, so no byte of it can end or extend the command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mailagent {

struct DsnRequest {
    enum class Return : std::uint8_t { Unset, Full, Headers };
    // NOTIFY: none set leaves it to the server's default (failure and delay).
    bool notifyNever = false;
    bool notifySuccess = false;
    bool notifyFailure = false;
    bool notifyDelay = false;
    Return ret = Return::Unset;
    std::string envelopeId;  // as given, encoded on the wire; empty for none
};

// RFC 3461 4: '+', '=' and every byte outside 33..126 as "+XX" (upper-case hex).
std::string XText(std::string_view text);

// " RET=FULL ENVID=..." with each parameter asked for, or empty.
std::string DsnMailParameters(const DsnRequest& request);

// " NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;..." for the recipient `address` as
// the sender named it. ORCPT is left out for an address that is not ASCII
// (rfc822 addresses are) or whose parameter would exceed 500 characters.
std::string DsnRecipientParameters(const DsnRequest& request, std::string_view address);

}  // namespace mailagent
