#include "SmtpReply.h"

#include <algorithm>
#include <array>

#include "Registry.h"

namespace mailagent {

namespace {

// Receives of this size keep a reply to one or two calls.
constexpr std::size_t kReceiveChunk = 4096;
constexpr std::size_t kCodeLength = 3;
// A bad line is kept whole for the log, up to the reply text's own cap.
constexpr std::size_t kOffendingKeep = kReplyTextLimit;

// Compares the range directly, so neither the locale nor a negative char matters.
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

}  // namespace

std::string Printable(std::string_view bytes)
{
    std::string clean;
    clean.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos)
            end = bytes.size();
        const bool crlf = end != bytes.size() && end > 0 && bytes[end - 1] == '\r';
        clean += PrintableLogText(bytes.substr(0, crlf ? end - 1 : end));
        if (end != bytes.size())
            clean += crlf ? "\r\n" : "\n";
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    return clean;
}

bool ReplyAssembler::HeadIsValid(bool atLineEnd) const
{
    // Too short to judge: fine while the line is still growing, an error once it has ended.
    // Exactly three characters are complete only at the line end, as in a bare "250".
    if (lineLength_ < kCodeLength || (lineLength_ == kCodeLength && !atLineEnd)) {
        return !atLineEnd;
    }
    // RFC 5321 4.2.1: the first digit is 2 to 5.
    if (line_[0] < '2' || line_[0] > '5' || !IsDigit(line_[1]) || !IsDigit(line_[2])) {
        return false;
    }
    return lineLength_ == kCodeLength || line_[kCodeLength] == ' ' || line_[kCodeLength] == '-';
}

void ReplyAssembler::EndLine()
{
    if (!HeadIsValid(true)) {
        state_ = State::Malformed;
        return;
    }
    const int code = (line_[0] - '0') * 100 + (line_[1] - '0') * 10 + (line_[2] - '0');
    // A code_ of 0 means no line has ended yet. Every line of a reply must repeat the first code,
    // so "250-a" followed by "550 b" is malformed.
    if (code_ != 0 && code != code_) {
        state_ = State::Malformed;
        return;
    }
    code_ = code;
    const bool continues = lineLength_ > kCodeLength && line_[kCodeLength] == '-';
    if (!continues) {
        state_ = State::Complete;
        return;
    }
    // Cleared only when another line follows; after a malformed line the text stays for Offending
    // to quote.
    line_.clear();
    lineLength_ = 0;
}

void ReplyAssembler::TakeLineByte(char c)
{
    if (line_.size() < kOffendingKeep) {
        line_.push_back(c);
    }
    if (IsControl(static_cast<unsigned char>(c))) {
        state_ = State::Malformed;
        return;
    }
    ++lineLength_;
    if (lineLength_ == kCodeLength + 1 && !HeadIsValid(false)) {
        state_ = State::Malformed;
    }
}

void ReplyAssembler::TakeByte(char c)
{
    ++length_;
    // Text past the limit is dropped but still parsed and counted, so a small limit shortens the
    // text without changing the code or the outcome.
    if (text_.size() < textLimit_) {
        text_.push_back(c);
    }
    // A CR must be followed at once by LF, even across two Feed calls, since the flag is a member.
    // A bare LF also ends a line.
    if (carriageReturn_) {
        carriageReturn_ = false;
        if (c != '\n') {
            state_ = State::Malformed;
            return;
        }
    }
    if (c == '\r') {
        carriageReturn_ = true;
    } else if (c == '\n') {
        EndLine();
    } else {
        TakeLineByte(c);
    }
    // Runs after the byte is handled, so a reply that ends exactly at the limit still counts as
    // complete.
    if (state_ == State::NeedMore && length_ >= kReplyLengthLimit) {
        state_ = State::TooLong;
    }
}

// Stops right after the byte that settles the state. For "250 ok\r\n220 x\r\n" it returns 8, and
// the caller keeps the rest.
std::size_t ReplyAssembler::Feed(std::string_view bytes)
{
    std::size_t taken = 0;
    while (state_ == State::NeedMore && taken < bytes.size()) {
        TakeByte(bytes[taken++]);
    }
    return taken;
}

std::string ReplyAssembler::Text() const
{
    return Printable(text_);
}

std::string ReplyAssembler::Offending(std::string_view following) const
{
    std::string line = line_;
    if (state_ == State::Malformed && !line.empty() && IsControl(static_cast<unsigned char>(line.back()))) {
        const std::size_t end = std::min(following.find_first_of("\r\n"), kOffendingKeep - line.size());
        line.append(following.substr(0, end));
    }
    return Printable(line);
}

bool ReadReply(TcpConnection& connection, Deadline deadline, Reply& reply, std::string& cause,
               std::size_t textLimit)
{
    ReplyAssembler assembler(textLimit);
    std::array<char, kReceiveChunk> chunk;
    std::string_view unread;
    while (assembler.GetState() == ReplyAssembler::State::NeedMore) {
        std::size_t count = 0;
        if (!connection.Receive(chunk.data(), chunk.size(), count, deadline)) {
            cause = connection.FailureReason();
            return false;
        }
        if (count == 0) {
            cause = "connection closed by the server";
            return false;
        }
        const std::string_view received(chunk.data(), count);
        const std::size_t taken = assembler.Feed(received);
        unread = received.substr(taken);
        connection.Unread(unread);
    }
    switch (assembler.GetState()) {
    case ReplyAssembler::State::Complete:
        reply.code = assembler.Code();
        reply.text = assembler.Text();
        return true;
    case ReplyAssembler::State::TooLong:
        cause = "reply longer than " + std::to_string(kReplyLengthLimit) + " bytes";
        return false;
    case ReplyAssembler::State::Malformed:
    case ReplyAssembler::State::NeedMore:
        break;
    }
    cause = "malformed reply \"" + assembler.Offending(unread) + "\"";
    return false;
}

std::string OneLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\r' && text[at] != '\n') {
            line.push_back(text[at]);
        } else if (text[at] == '\n' && at + 1 < text.size()) {
            line.push_back(' ');
        }
    }
    return line;
}

// `code` must be all three characters: "25" does not match "250 ok". A shorter or empty reply is
// compared as it is.
bool HasCode(std::string_view reply, std::string_view code)
{
    return reply.substr(0, kCodeLength) == code;
}

}  // namespace mailagent
