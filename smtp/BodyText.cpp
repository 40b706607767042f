#include "BodyText.h"

#include <algorithm>
#include <cstring>

namespace mailagent {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
// The first two bytes of a line are never chosen as the space to break after.
constexpr std::size_t kFirstSpaceCandidate = 2;

const char* FindByte(const char* from, const char* end, char byte)
{
    const void* found = std::memchr(from, byte, static_cast<std::size_t>(end - from));
    return found != nullptr ? static_cast<const char*>(found) : end;
}

// The part of a line that is still in the input: `rest`, after `carried`
// bytes (a stuffed dot) already written on the line. Both together are
// measured as the line.
struct LineRemainder {
    std::string_view rest;
    std::size_t carried;

    std::size_t Limit() const { return kMaxLineBytes - carried; }
};

// Where a line over kMaxLineBytes is broken, as a position in `line.rest`.
std::size_t BreakPosition(const LineRemainder& line)
{
    const std::size_t limit = line.Limit();
    if (line.rest[limit] == ' ') {
        return limit;
    }
    const std::size_t space = line.rest.substr(0, limit).rfind(' ');
    if (space == std::string_view::npos || space + line.carried < kFirstSpaceCandidate) {
        return limit;
    }
    return space + 1;
}

// Enough for one break and one dot every full line; the buffer still grows
// if a text of many short broken lines needs more.
std::size_t FoldingReserve(std::size_t size)
{
    return size + (size / kMaxLineBytes + 1) * (kLineBreak.size() + 1);
}

}  // namespace

Bytes NormalizeLineEnds(std::string_view raw)
{
    Bytes out;
    out.reserve(raw.size() + raw.size() / 32 + 2);
    const char* const end = raw.data() + raw.size();
    const char* line = raw.data();
    while (line != end) {
        if (*line == '.') {
            out.push_back('.');
        }
        const char* lf = FindByte(line, end, '\n');
        if (lf == end) {
            out.append(line, end);
            break;
        }
        out.append(line, lf);
        if (lf == raw.data() || lf[-1] != '\r') {
            out.push_back('\r');
        }
        out.push_back('\n');
        line = lf + 1;
    }
    return out;
}

Bytes FoldLongLines(std::string_view text, DotStuffing dots)
{
    Bytes out;
    out.reserve(FoldingReserve(text.size()));
    LineRemainder line{text, 0};
    while (!line.rest.empty()) {
        const std::size_t cr = line.rest.substr(0, line.Limit() + 1).find('\r');
        if (cr != std::string_view::npos) {
            const std::size_t lineEnd = std::min(cr + kLineBreak.size(), line.rest.size());
            out.append(line.rest.substr(0, lineEnd));
            line = {line.rest.substr(lineEnd), 0};
            continue;
        }
        if (line.rest.size() <= line.Limit()) {
            out.append(line.rest);
            break;
        }
        const std::size_t breakAt = BreakPosition(line);
        out.append(line.rest.substr(0, breakAt));
        out.append(kLineBreak);
        line = {line.rest.substr(breakAt), 0};
        if (dots == DotStuffing::On && line.rest.front() == '.') {
            out.push_back('.');
            line.carried = 1;
        }
    }
    return out;
}

Bytes PrepareBodyText(std::string_view raw)
{
    Bytes normalized = NormalizeLineEnds(raw);
    if (normalized.size() < kFoldingThreshold) {
        return normalized;
    }
    return FoldLongLines(normalized, DotStuffing::On);
}

}  // namespace mailagent
