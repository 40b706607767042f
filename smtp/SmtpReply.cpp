#include "SmtpReply.h"

#include <array>

namespace mailagent {

namespace {

// Receives of this size keep a reply to one or two calls.
constexpr std::size_t kReceiveChunk = 4096;
constexpr std::size_t kCodeLength = 3;
// Enough of a bad line to recognise it in a log.
constexpr std::size_t kOffendingKeep = 80;
constexpr char kReplacement = '?';

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` that
// encodes a printable code point, or 0 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF; and no C1 control).
std::size_t PrintableSequence(std::string_view bytes)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (bytes.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (byte(i) & 0x3f);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    const bool surrogate = point >= 0xd800 && point <= 0xdfff;
    const bool c1 = point >= 0x80 && point <= 0x9f;
    if (overlong || surrogate || c1 || point > 0x10ffff) {
        return 0;
    }
    return length;
}

}  // namespace

std::string Printable(std::string_view bytes)
{
    std::string clean;
    clean.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            clean += "\r\n";
            i += 2;
        } else if (c == '\n') {
            clean.push_back('\n');
            ++i;
        } else if (c < 0x80) {
            clean.push_back(IsControl(c) ? kReplacement : static_cast<char>(c));
            ++i;
        } else if (const std::size_t length = PrintableSequence(bytes.substr(i)); length != 0) {
            clean.append(bytes.substr(i, length));
            i += length;
        } else {
            clean.push_back(kReplacement);
            ++i;
        }
    }
    return clean;
}

bool ReplyAssembler::HeadIsValid(bool atLineEnd) const
{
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
    line_.clear();
    lineLength_ = 0;
}

void ReplyAssembler::TakeLineByte(char c)
{
    if (IsControl(static_cast<unsigned char>(c))) {
        state_ = State::Malformed;
        return;
    }
    if (line_.size() < kOffendingKeep) {
        line_.push_back(c);
    }
    ++lineLength_;
    if (lineLength_ == kCodeLength + 1 && !HeadIsValid(false)) {
        state_ = State::Malformed;
    }
}

void ReplyAssembler::TakeByte(char c)
{
    ++length_;
    if (text_.size() < textLimit_) {
        text_.push_back(c);
    }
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
    if (state_ == State::NeedMore && length_ >= kReplyLengthLimit) {
        state_ = State::TooLong;
    }
}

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

std::string ReplyAssembler::Offending() const
{
    return Printable(line_);
}

bool ReadReply(TcpConnection& connection, Deadline deadline, Reply& reply, std::string& cause,
               std::size_t textLimit)
{
    ReplyAssembler assembler(textLimit);
    std::array<char, kReceiveChunk> chunk;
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
        connection.Unread(received.substr(taken));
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
    cause = "malformed reply \"" + assembler.Offending() + "\"";
    return false;
}

bool HasCode(std::string_view reply, std::string_view code)
{
    return reply.substr(0, kCodeLength) == code;
}

}  // namespace mailagent
