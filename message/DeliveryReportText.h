// The pieces a delivery status notification is built from, shared by its
// parts: peer text made safe to show, fields folded as RFC 3464 requires
// (RFC 5322 folding: a continuation line starts with a space), prose wrapped
// at character boundaries, and dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "DeliveryReport.h"

namespace mailagent {

// RFC 5322 section 2.1.1: a line holds at most 998 octets before CR LF.
inline constexpr std::size_t kMaxReportLineBytes = 998;
// Prose lines are wrapped for a reader at this width.
inline constexpr std::size_t kProseLineChars = 76;

// `text` with every control byte (CR, LF, tab and NUL included) as a space,
// each byte that starts no valid UTF-8 sequence as '?', runs of spaces as
// one and no space at either end: one line a reader can be shown.
std::string PrintableLine(std::string_view text);

// The text before the first control byte or space, made printable: what an
// address, a host name or an id is, whatever follows a line break in it.
std::string LeadingToken(std::string_view text);

// PrintableLine, then every character outside ASCII, the backslash and
// those of `alsoEscaped` as "\x{HEX}" (RFC 6533's embedded-unicode-char),
// for fields that must be ASCII.
std::string AsciiLine(std::string_view text, std::string_view alsoEscaped = {});

// "Name: value" CR LF, `value` ASCII, folded before a space where a line
// would pass 78 characters; a word too long for any line is broken with a
// fold so that no line passes kMaxReportLineBytes.
std::string FoldedField(std::string_view name, std::string_view value);

// `text` (one paragraph) wrapped to kProseLineChars, each line starting
// with `indent` and ending in CR LF; a word longer than a line is broken at
// a character boundary.
std::string WrappedParagraph(std::string_view text, std::string_view indent = {});

// RFC 5322 date-time of `seconds` in the local zone, as the Date field writes it.
std::string ReportDate(std::int64_t seconds);

// The notice's kind: the gravest action among its recipients.
ReportAction NoticeKind(const DeliveryReportInput& input);

// The text/plain part's body (CR LF lines, not yet transfer-encoded);
// `wholeOriginal` when the original goes with it, not its header alone.
std::string HumanReadableText(const DeliveryReportInput& input, bool wholeOriginal);

// The message/delivery-status part's body: the per-message fields, then
// each recipient's fields after a blank line.
std::string DeliveryStatusText(const DeliveryReportInput& input);

}  // namespace mailagent
