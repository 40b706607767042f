// What the message's way out promises for any text, however it is cut: the
// text read piece by piece with its line ends made CR LF is the text made
// so whole, its size is known before it is read, the DATA stream framed
// from pieces is the one framed whole, and a receiver reading that stream
// meets the end-of-data line only at its end and gets the text back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "BodyText.h"
#include "DataStream.h"
#include "MessageSource.h"

namespace mailagent::fuzzing {

// The first byte picks the read sizes (1 to 16 bytes, cycling), the rest is
// the text.
struct StreamInput {
    std::size_t firstRoom = 1;
    std::string_view text;
};

inline StreamInput StreamInputOf(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    return {static_cast<unsigned char>(bytes.front()) % 16u + 1, bytes.substr(1)};
}

inline std::size_t NextRoom(std::size_t room)
{
    return room % 16 + 1;
}

// The text as a receiver takes it from a DATA stream (RFC 5321 4.5.2), or
// "" with `ended` false when no end-of-data line ends it; `early` when one
// comes before the end.
inline std::string Unstuffed(std::string_view stream, bool& ended, bool& early)
{
    std::string text;
    ended = false;
    early = false;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t end = stream.find("\r\n", at);
        const std::size_t next = end == std::string_view::npos ? stream.size() : end + 2;
        const std::string_view line = stream.substr(at, next - at);
        if (line == ".\r\n") {
            ended = true;
            early = next != stream.size();
            return text;
        }
        text.append(line.substr(!line.empty() && line.front() == '.' ? 1 : 0));
        at = next;
    }
    return text;
}

// "" when every promise holds, else what broke.
inline std::string CheckMessageStream(std::string_view bytes)
{
    const StreamInput input = StreamInputOf(bytes);
    Bytes whole = CanonicalLineEnds(input.text);
    if (!whole.ends_with("\r\n"))
        whole.append("\r\n");

    MessageSource source;
    source.AddWithLineEnds(input.text);
    if (source.Size() != whole.size())
        return "the size reckoned is not the text's";
    std::string read;
    std::string buffer(16, '\0');
    for (std::size_t room = input.firstRoom;; room = NextRoom(room)) {
        const std::size_t count = source.Read(buffer.data(), room);
        read.append(buffer.data(), count);
        if (count < room)
            break;
    }
    if (read != whole)
        return "the text read in pieces is not the text made whole";

    DotStuffer stuffer;
    Bytes framed;
    Bytes scratch;
    std::size_t room = input.firstRoom;
    for (std::size_t at = 0; at < whole.size(); at += room, room = NextRoom(room)) {
        const std::string_view piece = std::string_view(whole).substr(at, room);
        if (room % 2 == 0) {
            stuffer.Add(piece, framed);
        } else {
            framed.append(stuffer.Frame(piece, scratch));
        }
    }
    stuffer.Finish(framed, true);
    if (framed != DataStreamText(whole))
        return "the stream framed in pieces is not the one framed whole";
    bool ended = false;
    bool early = false;
    if (Unstuffed(framed, ended, early) != whole || !ended || early)
        return "a receiver does not get the text back with one end of data at its end";
    return {};
}

}  // namespace mailagent::fuzzing
