#include "BodyText.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "LargeBuffer.h"

namespace mailagent {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";
// Base64 is chosen for text only when it takes under 9/10 of quoted-printable.
constexpr struct {
    std::size_t numerator = 9;
    std::size_t denominator = 10;
} kBase64Margin;
// The first two bytes of a line are never chosen as the space to break after.
constexpr std::size_t kFirstSpaceCandidate = 2;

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


// LF, bare CR and CR LF each count as one line end that becomes CR LF.
const char* FindLineEndByte(const char* from, const char* end)
{
    return std::find_if(from, end, [](char c) { return c == '\r' || c == '\n'; });
}

std::size_t LineEndsAdded(std::string_view raw)
{
    std::size_t added = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) {
            ++added;
        } else if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) {
            ++added;
        }
    }
    return added;
}

// 7bit (RFC 2045 section 2.7): no NUL, and lines of at most kMaxLineBytes
// once a leading dot is doubled.
bool FitsSevenBit(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(kLineBreak, start), text.size());
        const std::size_t stuffed = start < text.size() && text[start] == '.' ? 1 : 0;
        if (end - start + stuffed > kMaxLineBytes) {
            return false;
        }
        start = end + kLineBreak.size();
    }
    return true;
}

Bytes DotStuffed(std::string_view text)
{
    Bytes out;
    out.reserve(text.size() + text.size() / 64 + 1);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find(kLineBreak, start), text.size());
        const std::size_t next = std::min(end + kLineBreak.size(), text.size());
        if (text[start] == '.') {
            out.push_back('.');
        }
        out.append(text.substr(start, next - start));
        start = next;
    }
    return out;
}

bool QuotedLiterally(char c)
{
    return (c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t';
}

// Writes quoted-printable, or only counts it when given no buffer.
class QuotedPrintableWriter {
public:
    explicit QuotedPrintableWriter(Bytes* out) : out_(out) {}

    void Write(std::string_view text)
    {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, kLineBreak.size(), kLineBreak) == 0) {
                Put(kLineBreak);
                column_ = 0;
                ++i;
                continue;
            }
            const char c = text[i];
            const bool lineEnds = i + 1 == text.size() || text.compare(i + 1, kLineBreak.size(), kLineBreak) == 0;
            const bool literal = QuotedLiterally(c) && !((c == ' ' || c == '\t') && lineEnds) &&
                                 !(c == '.' && column_ == 0);
            PutCharacter(c, literal ? 1 : 3, lineEnds);
        }
    }
    std::size_t Size() const { return size_; }

private:
    // A soft break ("=" CR LF) goes where the character would pass the line
    // limit, with room for the "=" itself unless the line ends right after.
    void PutCharacter(char c, std::size_t width, bool lineEnds)
    {
        const std::size_t limit = kQuotedPrintableLineChars - (lineEnds ? 0 : 1);
        if (column_ + width > limit) {
            Put("=\r\n");
            column_ = 0;
            if (c == '.') {
                width = 3;
            }
        }
        if (width == 1) {
            Put(std::string_view(&c, 1));
        } else {
            const auto byte = static_cast<unsigned char>(c);
            const char encoded[3] = {'=', kUpperHex[byte >> 4], kUpperHex[byte & 0xf]};
            Put(std::string_view(encoded, 3));
        }
        column_ += width;
    }
    void Put(std::string_view bytes)
    {
        size_ += bytes.size();
        if (out_ != nullptr) {
            out_->append(bytes);
        }
    }

    Bytes* out_;
    std::size_t column_ = 0;
    std::size_t size_ = 0;
};

std::size_t QuotedPrintableSize(std::string_view text)
{
    QuotedPrintableWriter counter(nullptr);
    counter.Write(text);
    return counter.Size();
}

}  // namespace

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

Bytes CanonicalLineEnds(std::string_view raw)
{
    Bytes out;
    ReserveBytes(out, raw.size() + LineEndsAdded(raw));
    const char* const end = raw.data() + raw.size();
    for (const char* from = raw.data(); from != end;) {
        const char* stop = FindLineEndByte(from, end);
        out.append(from, stop);
        if (stop == end) {
            break;
        }
        out.append(kLineBreak);
        from = stop + (*stop == '\r' && stop + 1 != end && stop[1] == '\n' ? 2 : 1);
    }
    return out;
}

Bytes NormalizeLineEnds(std::string_view raw)
{
    return DotStuffed(CanonicalLineEnds(raw));
}

Bytes QuotedPrintable(std::string_view text)
{
    Bytes out;
    ReserveBytes(out, QuotedPrintableSize(text));
    QuotedPrintableWriter writer(&out);
    writer.Write(text);
    return out;
}

PreparedText PrepareBodyText(std::string_view raw)
{
    const Bytes canonical = CanonicalLineEnds(raw);
    const Charset charset = CharsetOf(canonical);
    if (charset == Charset::Ascii && FitsSevenBit(canonical)) {
        return {DotStuffed(canonical), Charset::Ascii, TransferEncoding::SevenBit};
    }
    // Base64 text declared us-ascii is what filters take for disguise, and
    // they weigh any Base64 text a little: it has to be clearly shorter.
    const std::size_t quotedSize = QuotedPrintableSize(canonical);
    const std::size_t base64Size = Base64EncodedSize(canonical.size(), true);
    if (charset != Charset::Ascii && base64Size * kBase64Margin.denominator < quotedSize * kBase64Margin.numerator) {
        return {Base64Encode(canonical, true), charset, TransferEncoding::Base64};
    }
    return {QuotedPrintable(canonical), charset, TransferEncoding::QuotedPrintable};
}

}  // namespace mailagent
