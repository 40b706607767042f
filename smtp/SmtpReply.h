// Reading one SMTP reply to its last line, strictly (RFC 5321 4.2): every
// line is three digits followed by a space, a hyphen or the line end, every
// line of a reply carries the same code, and a line holds no control byte but
// its end. Anything else is no reply at all, never a short or a successful one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "TcpConnection.h"

namespace mailagent {

// A reply's text is kept to its first 1023 bytes, the length the response
// text has always had for the log and the host; the rest is read and dropped.
inline constexpr std::size_t kReplyTextLimit = 1023;
// A reply that has not ended after this many bytes is not a reply: no SMTP
// server needs more than a few kilobytes even for a long EHLO list.
inline constexpr std::size_t kReplyLengthLimit = 64 * 1024;

// 421: the server is closing the channel, whatever the command was
// (RFC 5321 3.8).
inline constexpr int kClosingChannel = 421;

struct Reply {
    int code = 0;
    std::string text;  // printable: see Printable
};

// Collects the bytes of one reply as they arrive, in any pieces.
class ReplyAssembler {
public:
    enum class State { NeedMore, Complete, TooLong, Malformed };

    // Keeps the first `textLimit` bytes as the reply's text.
    explicit ReplyAssembler(std::size_t textLimit = kReplyTextLimit) : textLimit_(textLimit) {}

    // Takes bytes from the front of `bytes` up to the end of the reply and
    // returns how many it took; the rest belongs to the next reply.
    std::size_t Feed(std::string_view bytes);
    State GetState() const { return state_; }
    int Code() const { return code_; }
    // The first `textLimit` bytes, made printable.
    std::string Text() const;
    // The line that broke the rules, made printable; when a control byte
    // broke it, with the rest of the line from `following` (the bytes not
    // taken), up to kReplyTextLimit, so that the log shows it whole.
    std::string Offending(std::string_view following = {}) const;

private:
    void TakeByte(char c);
    void TakeLineByte(char c);
    void EndLine();
    bool HeadIsValid(bool atLineEnd) const;

    std::size_t textLimit_;
    State state_ = State::NeedMore;
    std::string text_;
    std::string line_;  // the current line's first bytes, for its head and errors
    std::size_t lineLength_ = 0;
    bool carriageReturn_ = false;
    std::size_t length_ = 0;
    int code_ = 0;
};

// Reads one whole reply before `deadline`. False, with `cause` set, for a
// close before or inside a reply, a failed receive, the deadline, a
// cancellation, a reply longer than kReplyLengthLimit and a malformed reply.
bool ReadReply(TcpConnection& connection, Deadline deadline, Reply& reply,
                     std::string& cause, std::size_t textLimit = kReplyTextLimit);

// The lines of `bytes` as the log shows any text (PrintableLogText: \x1b for
// a control byte or a byte outside well-formed UTF-8, \t for TAB), their
// line ends kept; so a server's text can neither drive a terminal nor break
// a log line, and one rule shows it everywhere.
std::string Printable(std::string_view bytes);
// No byte becomes more than this many in Printable's text ("\xff").
inline constexpr std::size_t kPrintableGrowth = 4;

// A reply's text as one line for a log entry or a status: the line ends
// dropped, the lines joined by a space.
std::string OneLine(std::string_view text);

// True when the reply's first three characters are `code`.
bool HasCode(std::string_view reply, std::string_view code);

}  // namespace mailagent
