#include "SmtpReply.h"

#include <array>

namespace mailagent {

namespace {

// Receives of this size keep a reply to one or two calls.
constexpr std::size_t kReceiveChunk = 4096;
constexpr std::size_t kCodeLength = 3;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool ContinuesReply(std::string_view head)
{
    return head.size() > kCodeLength && IsDigit(head[0]) && IsDigit(head[1]) && IsDigit(head[2]) &&
           head[kCodeLength] == '-';
}

}  // namespace

void ReplyAssembler::EndLine()
{
    if (!ContinuesReply(lineHead_)) {
        state_ = State::Complete;
    }
    lineHead_.clear();
}

std::size_t ReplyAssembler::Feed(std::string_view bytes)
{
    std::size_t taken = 0;
    while (state_ == State::NeedMore && taken < bytes.size()) {
        const char c = bytes[taken++];
        ++length_;
        if (text_.size() < textLimit_) {
            text_.push_back(c);
        }
        if (c == '\n') {
            EndLine();
        } else if (lineHead_.size() <= kCodeLength) {
            lineHead_.push_back(c);
        }
        if (state_ == State::NeedMore && length_ >= kReplyLengthLimit) {
            state_ = State::TooLong;
        }
    }
    return taken;
}

std::string ReplyAssembler::Text() const
{
    return text_.substr(0, text_.find('\0'));
}

bool ReadReply(SmtpConnection& connection, Deadline deadline, std::string& text,
               std::size_t textLimit)
{
    ReplyAssembler reply(textLimit);
    std::array<char, kReceiveChunk> chunk;
    while (reply.GetState() == ReplyAssembler::State::NeedMore) {
        std::size_t count = 0;
        if (!connection.Receive(chunk.data(), chunk.size(), count, deadline)) {
            return false;
        }
        if (count == 0) {
            if (reply.HasBytes()) {
                return false;
            }
            text.clear();
            return true;
        }
        const std::string_view received(chunk.data(), count);
        const std::size_t taken = reply.Feed(received);
        connection.Unread(received.substr(taken));
    }
    if (reply.GetState() == ReplyAssembler::State::TooLong) {
        return false;
    }
    text = reply.Text();
    return true;
}

std::string CapReplyText(std::string_view whole)
{
    return std::string(whole.substr(0, kReplyTextLimit));
}

bool HasCode(std::string_view reply, std::string_view code)
{
    return reply.substr(0, kCodeLength) == code;
}

}  // namespace mailagent
