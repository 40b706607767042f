// A prebuilt message's 8-bit bytes and their way to a server that takes
// only 7-bit text (RFC 6152 3: without 8BITMIME nothing above 127 goes).
// As Postfix does, each body part that carries 8-bit bytes is re-encoded:
// text parts as quoted-printable, any other leaf as Base64, with its
// Content-Transfer-Encoding rewritten; multipart and message/rfc822 parts
// are walked into. A header's 8-bit bytes are UTF-8 that only SMTPUTF8
// carries (RFC 6532), so they are never rewritten here.
//
// The texts have CR LF line ends (CanonicalLineEnds) and no dot-stuffing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailagent {

// Where a message holds bytes above 127.
struct EightBitUse {
    bool header = false;  // the top-level header
    bool body = false;    // anything after it, part headers included
};

EightBitUse FindEightBit(std::string_view message);

bool HasEightBitByte(std::string_view text);

// `message` with no byte above 127 in its body, or nullopt when a part
// cannot be made so: a part header with 8-bit bytes, or 8-bit bytes in a
// part already declared quoted-printable or Base64 (a broken encoding that
// a second one would only hide). The top-level header must be 7-bit.
std::optional<std::string> DowngradeToSevenBit(std::string_view message);

}  // namespace mailagent
