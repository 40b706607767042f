// DKIM signatures (RFC 6376; ed25519-sha256 of RFC 8463) for a message as it
// is sent: the header block and body in CR LF form, before dot-stuffing.
// Signing reads the message and never changes it; the caller puts the
// fields it returns in front of the message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DkimKey.h"
#include "MessageSource.h"

namespace mailagent {

// A key with its s=: its record is published at selector._domainkey.domain.
// An RSA and an Ed25519 key need two selectors, as one name holds one record.
struct DkimSigningKey {
    DkimKey key;
    std::string selector;
};

// The header fields a signature covers, in h= order. From is named once
// more than it occurs, so that no From can be added after signing; the
// others are named as often as they occur, and not at all when absent.
inline constexpr std::array<std::string_view, 14> kDkimSignedFields = {
    "from",         "to",           "cc",
    "subject",      "date",         "message-id",
    "reply-to",     "mime-version", "content-type",
    "content-transfer-encoding",    "in-reply-to",
    "references",   "list-unsubscribe", "list-unsubscribe-post"};

// RFC 5322 2.1.1: lines of a header field are kept within 78 characters.
inline constexpr std::size_t kDkimFoldColumns = 78;

// The DKIM-Signature fields for `message` with d=`domain`, one per key,
// RSA keys first so that verifiers without Ed25519 meet a signature they
// can check first; each ends with CR LF. Canonicalization relaxed/relaxed,
// t= from `unixTime`, no l=. `domain` and the selectors must be DNS names
// (the caller checks: they are written as they are). Empty when a key cannot
// sign (the library failed).
std::optional<std::string> DkimSignatureFields(std::string_view message, std::string_view domain,
                                               const std::vector<DkimSigningKey>& keys, std::int64_t unixTime);
// The same for a message read from `message` once, from its start: the
// header kept, the body hashed as it passes. Empty also when the source
// has a problem, which it keeps.
std::optional<std::string> DkimSignatureFields(MessageSource& message, std::string_view domain,
                                               const std::vector<DkimSigningKey>& keys, std::int64_t unixTime);

// What a mailer signs with: d=, the keys, and the t= every attempt of one
// message carries, so that the same bytes get the same signature.
struct DkimSigning {
    std::string domain;
    std::vector<DkimSigningKey> keys;
    std::int64_t unixTime = 0;
};

// `message` with its signature fields in front. Unchanged (unsigned) when a
// key cannot sign, which only a failing library does: the message still goes.
std::string SignedMessage(std::string_view message, const DkimSigning& signing);
// The same for a source, read once to sign it: the fields are put in front
// and the source starts again from its first byte. A source with a
// problem is left as it is, unsigned, with the problem.
void SignSource(MessageSource& message, const DkimSigning& signing);

// The domain of the first From field's address in `message`, or empty.
std::string FromDomain(std::string_view message);

}  // namespace mailagent
