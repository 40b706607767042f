#include "BodyText.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "LargeBuffer.h"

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
    // memrchr rather than rfind: the search runs over up to 998 bytes for
    // every break, and glibc's is vectorised.
    const void* found = ::memrchr(line.rest.data(), ' ', limit);
    if (found == nullptr) {
        return limit;
    }
    const auto space = static_cast<std::size_t>(static_cast<const char*>(found) - line.rest.data());
    if (space + line.carried < kFirstSpaceCandidate) {
        return limit;
    }
    return space + 1;
}

// A break is followed by at most one line shorter than kMaxLineBytes - 2 (a
// short line leaves no space for the next to break at early), so a text gets
// fewer than two breaks per kMaxLineBytes - 2 bytes, each of at most three.
std::size_t FoldingSpare(std::size_t size)
{
    return (size / (kMaxLineBytes - 2) + 1) * 2 * (kLineBreak.size() + 1);
}

// Where a break goes, as a position in the unbroken text, and whether a
// stuffed dot follows it.
struct Break {
    std::size_t at;
    bool dot;
};

std::vector<Break> FindBreaks(std::string_view text, DotStuffing dots)
{
    std::vector<Break> breaks;
    LineRemainder line{text, 0};
    while (!line.rest.empty()) {
        const std::size_t cr = line.rest.substr(0, line.Limit() + 1).find('\r');
        if (cr != std::string_view::npos) {
            line = {line.rest.substr(std::min(cr + kLineBreak.size(), line.rest.size())), 0};
            continue;
        }
        if (line.rest.size() <= line.Limit()) {
            break;
        }
        line = {line.rest.substr(BreakPosition(line)), 0};
        const bool dot = dots == DotStuffing::On && line.rest.front() == '.';
        breaks.push_back({static_cast<std::size_t>(line.rest.data() - text.data()), dot});
        line.carried = dot ? 1 : 0;
    }
    return breaks;
}

std::size_t LineEndsAdded(std::string_view raw)
{
    std::size_t added = 0;
    const char* const end = raw.data() + raw.size();
    for (const char* line = raw.data(); line != end;) {
        added += *line == '.' ? 1 : 0;
        const char* lf = FindByte(line, end, '\n');
        if (lf == end) {
            break;
        }
        added += lf == raw.data() || lf[-1] != '\r' ? 1 : 0;
        line = lf + 1;
    }
    return added;
}

}  // namespace

Bytes NormalizeLineEnds(std::string_view raw)
{
    const std::size_t size = raw.size() + LineEndsAdded(raw);
    Bytes out;
    ReserveBytes(out, size + FoldingSpare(size));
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

void FoldLongLines(Bytes& text, DotStuffing dots)
{
    const std::vector<Break> breaks = FindBreaks(text, dots);
    std::size_t added = 0;
    for (const Break& b : breaks) {
        added += kLineBreak.size() + (b.dot ? 1 : 0);
    }
    // Each byte moves once, from the end backwards, to make room for the
    // breaks in front of it.
    std::size_t from = text.size();
    text.resize(text.size() + added);
    char* const bytes = text.data();
    std::size_t to = text.size();
    for (auto b = breaks.rbegin(); b != breaks.rend(); ++b) {
        const std::size_t length = from - b->at;
        to -= length;
        std::memmove(bytes + to, bytes + b->at, length);
        if (b->dot) {
            bytes[--to] = '.';
        }
        bytes[--to] = '\n';
        bytes[--to] = '\r';
        from = b->at;
    }
}

Bytes PrepareBodyText(std::string_view raw)
{
    Bytes prepared = NormalizeLineEnds(raw);
    if (prepared.size() >= kFoldingThreshold) {
        FoldLongLines(prepared, DotStuffing::On);
    }
    return prepared;
}

}  // namespace mailagent
