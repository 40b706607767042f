// The text of a message draft (RFC 5322 with MIME). The header block is
// decided once and can be kept (FixedHeader): every later composition under
// it gives the same Date, Message-ID, boundaries and header lines, while the
// body is built again from the draft's parts.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "Base64.h"
#include "MessageDraft.h"
#include "MessageSource.h"

namespace mailagent {

// A plain body alone, or a multipart/mixed one for attachments and an HTML
// alternative.
enum class BodyShape { Plain, Multipart };

// Multipart when the draft holds an attachment or an HTML body.
BodyShape ShapeOf(const MessageDraft& draft);

struct FixedHeader {
    std::string block;          // every header line and the empty line after them
    std::string outerBoundary;  // empty for BodyShape::Plain
    std::string innerBoundary;  // of the HTML alternative
};

// The header block of `draft` dated `now` in the local time zone (no Date
// line when `now` has no local time) with the Message-ID `messageId`
// ("<local@domain>", NewMessageId), and boundaries its plain body does not
// hold.
FixedHeader FixHeader(const MessageDraft& draft, BodyShape shape, std::time_t now, std::string_view messageId);

// The whole text of `draft` under `header`, its last line ended by CR LF,
// with no dot-stuffing and no end-of-data line: those are the sender's. A
// multipart header takes the draft's attachments and HTML body, or none of
// them; a plain one the plain body alone. Read piece by piece: the bodies are
// borrowed, so the draft must outlive the source unchanged, and the
// attachments are read from their files as the text is.
MessageSource ComposedSource(const MessageDraft& draft, const FixedHeader& header);
// The same text whole; cut short where an attachment no longer has the
// size it was added with (the source tells why).
Bytes ComposeMessage(const MessageDraft& draft, const FixedHeader& header);
// The same under FixHeader(draft, ShapeOf(draft), now, messageId).
Bytes ComposeMessage(const MessageDraft& draft, std::time_t now, std::string_view messageId);

// The Content-Type line ("...;\r\n", continued by the name) of an attachment
// part: the media type of the file name's extension (MediaTypes.h).
std::string ContentTypeLine(std::string_view fileName);

}  // namespace mailagent
