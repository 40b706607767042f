// The plain body's preparation for SMTP transmission: CR LF line ends for
// every LF, CR and CR LF (RFC 5321 section 2.3.8 forbids a bare CR), then
// the transfer encoding that carries the text unchanged: 7bit for ASCII
// with lines of at most 998 bytes once the sender doubles a leading dot, else
// quoted-printable, or Base64 where that is clearly (a tenth) shorter and
// the text not ASCII.
#pragma once

#include <cstddef>
#include <string_view>

#include "Base64.h"
#include "HeaderText.h"

namespace mailagent {

// RFC 5321 section 4.5.3.1.6: at most 998 bytes before a line's CR LF.
inline constexpr std::size_t kMaxLineBytes = 998;
// RFC 2045 section 6.7 (5): a quoted-printable line holds at most 76 characters.
inline constexpr std::size_t kQuotedPrintableLineChars = 76;

enum class TransferEncoding { SevenBit, QuotedPrintable, Base64 };

// Text ready for the DATA stream and what its part must declare: Ascii
// exactly for 7bit and for quoted-printable ASCII with long lines.
struct PreparedText {
    Bytes wire;
    Charset charset = Charset::Ascii;
    TransferEncoding encoding = TransferEncoding::SevenBit;
};

// `raw` with every LF, bare CR and CR LF written as CR LF.
Bytes CanonicalLineEnds(std::string_view raw);

// `text` (CR LF line ends) as quoted-printable: soft breaks keep lines within
// kQuotedPrintableLineChars, a dot that would begin a line is written =2E so
// no line needs dot-stuffing, and spaces before a line end are encoded.
Bytes QuotedPrintable(std::string_view text);

// CanonicalLineEnds, then the encoding above.
PreparedText PrepareBodyText(std::string_view raw);

}  // namespace mailagent
