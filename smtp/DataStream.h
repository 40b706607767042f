// A message text as it goes after DATA (RFC 5321 4.5.2): a dot put before
// every line that begins with one, then the end-of-data line. The text
// itself never carries either, so every attempt and every transaction frames
// the same text. The framing is done on the way out, piece by piece, so that
// a text read from its source a chunk at a time is never whole in memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "Base64.h"

namespace mailagent {

inline constexpr std::string_view kEndOfDataLine = ".\r\n";

// Frames one message text handed over in pieces cut anywhere (CR LF line
// ends). A text that ends without CR LF gets one before the end-of-data line.
class DotStuffer {
public:
    // Appends `piece` framed to `out`.
    void Add(std::string_view piece, Bytes& out);
    // `piece` framed: the piece itself when no dot in it needs doubling,
    // which a large Base64 part never does, else its framed copy in `scratch`.
    std::string_view Frame(std::string_view piece, Bytes& scratch);
    // Appends what ends the text: CR LF when its last line is unended, then
    // the end-of-data line unless `withEnd` is false (it is sent later).
    void Finish(Bytes& out, bool withEnd);

private:
    // The last bytes of a non-empty piece, which the next piece continues.
    void Remember(std::string_view piece);

    bool lineStart_ = true;  // the next byte begins a line
    char last_ = 0;          // the last two bytes of the text so far
    char beforeLast_ = 0;
};

// The whole stream for one text.
Bytes DataStreamText(std::string_view text);

}  // namespace mailagent
