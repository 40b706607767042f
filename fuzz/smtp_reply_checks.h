// What the SMTP reply reader promises for any bytes, cut anywhere: shared by
// the fuzz target and the replay of its corpus under ctest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "SmtpReply.h"

namespace mailagent::fuzzing {

struct Fed {
    ReplyAssembler::State state;
    std::size_t taken;
    std::string text;
    int code;
};

// Feeds `bytes` in pieces whose sizes come from `seed`, as a server's
// packets may fall; stops once the reply has an end of any kind.
inline Fed FeedInPieces(std::string_view bytes, std::uint32_t seed, std::size_t textLimit)
{
    ReplyAssembler reply(textLimit);
    std::size_t taken = 0;
    while (taken < bytes.size() && reply.GetState() == ReplyAssembler::State::NeedMore) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = 1 + (seed >> 16) % 64;
        taken += reply.Feed(bytes.substr(taken, piece));
    }
    return {reply.GetState(), taken, reply.Text(), reply.Code()};
}

inline bool IsPrintableText(std::string_view text)
{
    return Printable(text) == text;
}

// Empty when every promise holds, else the one broken.
inline std::string CheckReplyReading(std::span<const std::uint8_t> input)
{
    if (input.size() < 2) {
        return {};
    }
    const std::uint32_t seed = input[0] | (static_cast<std::uint32_t>(input[1]) << 8);
    const std::string_view bytes(reinterpret_cast<const char*>(input.data() + 2), input.size() - 2);
    for (const std::size_t limit : {kReplyTextLimit, kReplyLengthLimit}) {
        const Fed whole = FeedInPieces(bytes, 0, limit);
        const Fed pieces = FeedInPieces(bytes, seed, limit);
        if (whole.state != pieces.state || whole.taken != pieces.taken || whole.text != pieces.text ||
            whole.code != pieces.code) {
            return "the pieces changed the reply";
        }
        if (whole.text.size() > limit * kPrintableGrowth || whole.taken > kReplyLengthLimit) {
            return "more kept than the limits allow";
        }
        if (!IsPrintableText(whole.text)) {
            return "a control byte or invalid UTF-8 in the text";
        }
        if (whole.state == ReplyAssembler::State::Complete &&
            (whole.code < 200 || whole.code > 599 || bytes[whole.taken - 1] != '\n')) {
            return "a complete reply without a code or a line end";
        }
        if (whole.state == ReplyAssembler::State::NeedMore && whole.taken != bytes.size()) {
            return "bytes left unread while more were wanted";
        }
    }
    return {};
}

}  // namespace mailagent::fuzzing
