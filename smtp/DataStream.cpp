#include "DataStream.h"

#include <cstring>

namespace mailagent {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
// Below this a copy costs less than a second write, and the whole message
// leaves in one.
constexpr std::size_t kCopyBelowBytes = 256 * 1024;

// The number of lines of `text` that begin with a dot.
std::size_t LeadingDots(std::string_view text)
{
    std::size_t count = !text.empty() && text.front() == '.' ? 1 : 0;
    for (std::size_t at = text.find("\n."); at != std::string_view::npos; at = text.find("\n.", at + 2)) {
        ++count;
    }
    return count;
}

void AppendStuffed(Bytes& out, std::string_view text)
{
    std::size_t start = 0;
    if (!text.empty() && text.front() == '.') {
        out.push_back('.');
    }
    for (std::size_t at = text.find("\n."); at != std::string_view::npos; at = text.find("\n.", at + 2)) {
        out.append(text.substr(start, at + 1 - start));
        out.push_back('.');
        start = at + 1;
    }
    out.append(text.substr(start));
}

}  // namespace

DataStream::DataStream(std::string_view text, bool withEnd) : text_(text), withEnd_(withEnd)
{
    const bool endsLine = text.ends_with(kLineBreak);
    const std::size_t dots = LeadingDots(text);
    if (dots == 0 && endsLine && text.size() >= kCopyBelowBytes) {
        return;
    }
    framed_.reserve(text.size() + dots + kLineBreak.size() + kEndOfDataLine.size());
    AppendStuffed(framed_, text);
    if (!endsLine) {
        framed_.append(kLineBreak);
    }
    if (withEnd) {
        framed_.append(kEndOfDataLine);
    }
    copied_ = true;
}

std::string_view DataStream::First() const
{
    return copied_ ? std::string_view(framed_) : text_;
}

std::string_view DataStream::Second() const
{
    return copied_ || !withEnd_ ? std::string_view() : kEndOfDataLine;
}

Bytes DataStreamText(std::string_view text)
{
    const DataStream stream(text, true);
    Bytes whole(stream.First());
    whole.append(stream.Second());
    return whole;
}

}  // namespace mailagent
