// A whole message text handed over by the host (header, blank line, body),
// sent in place of a composed one. The check and the completion run once,
// when the message is accepted, so that every later attempt sends the same
// text with the same Date and Message-ID.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "Base64.h"
#include "BodyText.h"
#include "MessageSource.h"

namespace mailagent {

enum class PrebuiltFault {
    None,
    Empty,            // no bytes, or no header field before the body
    LineTooLong,      // a line over kMaxLineBytes before its line end
    MalformedHeader,  // a header line that is neither a field nor a continuation
};

struct PrebuiltVerdict {
    PrebuiltFault fault = PrebuiltFault::None;
    std::size_t line = 0;  // 1-based line of the fault; 0 with None or Empty
};

// Whether `text` can be sent as it is. A line ends at CR LF, LF or a bare
// CR (each is sent as CR LF), and its end does not count towards its length.
PrebuiltVerdict CheckPrebuiltMessage(std::string_view text);

// "line 3 is longer than 998 octets" and the like, for a log entry or an
// error message.
std::string DescribePrebuiltVerdict(const PrebuiltVerdict& verdict);

// Whether the header of `text` has a field named `name` (in any letter case).
bool PrebuiltHasField(std::string_view text, std::string_view name);

// The lines a completed header gains when it lacks the field.
struct AddedHeaderLines {
    std::string date;       // "Date: ...\r\n"
    std::string messageId;  // "Message-ID: <...>\r\n"
    std::string from;       // "From: ...\r\n", or empty: none is added
};

// The composer's Date line for `now`, a fresh Message-ID of the domain of
// `sender` ("Name <address>" or a bare address) and the composer's From
// line for `sender` (none when it holds no address).
AddedHeaderLines HeaderLinesFor(std::time_t now, std::string_view sender);

// `text`, which passed the check, with every Bcc field removed (continuation
// lines included) and the From, Date and Message-ID lines appended to the
// header when it has no field of that name (names compare case-insensitively).
// Everything else stays byte for byte.
std::string CompletePrebuiltHeader(std::string_view text, const AddedHeaderLines& added);

// The text as it is sent: CR LF line ends, the last line ended too.
Bytes PrebuiltMessageText(std::string_view text);
// The same text read piece by piece from `text`, which is not copied and
// must outlive the source unchanged.
MessageSource PrebuiltMessageSource(std::string_view text);

}  // namespace mailagent
