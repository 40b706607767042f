// A message text as it goes after DATA (RFC 5321 4.5.2): a dot put before
// every line that begins with one, then the end-of-data line. The text
// itself never carries either, so every attempt and every transaction frames
// the same text.
#pragma once

#include <cstddef>
#include <string_view>

#include "Base64.h"

namespace mailagent {

inline constexpr std::string_view kEndOfDataLine = ".\r\n";

// The stream for one message text (CR LF line ends). A text that ends
// without CR LF gets one before the end-of-data line. Holds a copy only when
// the text needs dots or is small; a large text that needs none goes as it
// is, then the end line, so it is never copied.
class DataStream {
public:
    // `withEnd` false leaves the end-of-data line to be sent later.
    DataStream(std::string_view text, bool withEnd);
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    // What to write, in order; the second may be empty.
    std::string_view First() const;
    std::string_view Second() const;
    std::size_t Size() const { return First().size() + Second().size(); }

private:
    std::string_view text_;
    Bytes framed_;  // the whole stream, when a copy was made
    bool copied_ = false;
    bool withEnd_ = true;
};

// The whole stream as one text.
Bytes DataStreamText(std::string_view text);

}  // namespace mailagent
