// What the sender of a message asked to be told about it (RFC 3461's DSN
// request) and whether failure notices go for it at all. Set by the host per
// agent (slot 14 of IMailTransportAgent) and kept with each message spooled
// after it, so that every attempt and every notice reads the same request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mailagent {

// RFC 3461 4.4: ENVID's longest value, before its encoding.
inline constexpr std::size_t kMaxEnvelopeIdOctets = 100;

// RET: how much of the original a failure notice carries.
enum class NoticeReturn : std::int32_t {
    Unset = 0,    // the agent's choice: the header alone
    Full = 1,     // the whole message, when under the notice size limit
    Headers = 2,  // the header alone
};

struct NoticeRequest {
    // Notices go to the envelope sender whatever the "Failure Notices"
    // setting says: the sendmail convention.
    bool always = false;
    // NOTIFY: none of these set means the default (failure and delay);
    // `never` excludes the others.
    bool notifyNever = false;
    bool notifySuccess = false;
    bool notifyFailure = false;
    bool notifyDelay = false;
    NoticeReturn ret = NoticeReturn::Unset;
    // ENVID: printable ASCII without spaces (33..126), at most
    // kMaxEnvelopeIdOctets; empty for none. The agent encodes it for the wire.
    std::string envelopeId;

    bool NotifyGiven() const { return notifyNever || notifySuccess || notifyFailure || notifyDelay; }
    // Anything asked beyond the defaults.
    bool Given() const { return always || NotifyGiven() || ret != NoticeReturn::Unset || !envelopeId.empty(); }
};

}  // namespace mailagent
