// Reading one SMTP reply to its last line (RFC 5321 section 4.2.1: a line
// whose code is followed by "-" continues the reply; any other line ends it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "SmtpConnection.h"

namespace mailagent {

// The reply buffer holds 1024 bytes with its terminating NUL, so a reply's
// text is at most its first 1023 bytes; the rest is read and dropped.
inline constexpr std::size_t kReplyTextLimit = 1023;
// A reply that has not ended after this many bytes is not a reply: no SMTP
// server needs more than a few kilobytes even for a long EHLO list.
inline constexpr std::size_t kReplyLengthLimit = 64 * 1024;

// Collects the bytes of one reply as they arrive, in any pieces.
class ReplyAssembler {
public:
    enum class State { NeedMore, Complete, TooLong };

    // Keeps the first `textLimit` bytes as the reply's text.
    explicit ReplyAssembler(std::size_t textLimit = kReplyTextLimit) : textLimit_(textLimit) {}

    // Takes bytes from the front of `bytes` up to the end of the reply and
    // returns how many it took; the rest belongs to the next reply.
    std::size_t Feed(std::string_view bytes);
    State GetState() const { return state_; }
    bool HasBytes() const { return length_ > 0; }
    // The first `textLimit` bytes, cut at the first NUL byte.
    std::string Text() const;

private:
    void EndLine();

    std::size_t textLimit_;
    State state_ = State::NeedMore;
    std::string text_;
    std::string lineHead_;  // the first four bytes of the current line
    std::size_t length_ = 0;
};

// Reads one whole reply before `deadline`. True with `text` set, also to ""
// when the server closed the connection before sending anything (an empty
// reply matches no code). False when a receive fails, the deadline passes,
// the session is cancelled, the reply is longer than kReplyLengthLimit, or
// the connection ends in the middle of a reply.
bool ReadReply(SmtpConnection& connection, Deadline deadline, std::string& text,
               std::size_t textLimit = kReplyTextLimit);

// A reply read whole (textLimit kReplyLengthLimit) cut to the text a reply
// read with the usual limit has.
std::string CapReplyText(std::string_view whole);

// True when the reply's first three characters are `code`.
bool HasCode(std::string_view reply, std::string_view code);

}  // namespace mailagent
