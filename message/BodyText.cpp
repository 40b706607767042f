#include "BodyText.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// How a byte goes into quoted-printable: as it is, as it is unless it ends
// its line (space and tab), or as =XX.
enum class QuotedForm : unsigned char { Encoded, Literal, LiteralInside };

constexpr std::array<QuotedForm, 256> QuotedForms()
{
    std::array<QuotedForm, 256> forms{};
    for (int c = '!'; c <= '~'; ++c) {
        forms[static_cast<std::size_t>(c)] = c == '=' ? QuotedForm::Encoded : QuotedForm::Literal;
    }
    forms[' '] = QuotedForm::LiteralInside;
    forms['\t'] = QuotedForm::LiteralInside;
    return forms;
}
constexpr std::array<QuotedForm, 256> kQuotedForms = QuotedForms();

// Quoted-printable of `text` into `out`, which has room for it, or only its
// size when `out` is null. One pass that either counts or writes, so the
// two cannot disagree.
std::size_t EncodeQuotedPrintable(std::string_view text, char* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    std::size_t size = 0;
    std::size_t column = 0;
    const auto put = [&](char c) {
        if (out != nullptr) {
            out[size] = c;
        }
        ++size;
    };
    while (p != end) {
        // Fast path: a run of bytes that go as they are, all but its last
        // (only that one may end the line, where a space must be encoded),
        // copied a line's room at a time.
        const unsigned char* run = p;
        while (run != end && kQuotedForms[*run] != QuotedForm::Encoded) {
            ++run;
        }
        while (run - p > 1 && !(column == 0 && *p == '.')) {
            const std::size_t room = kQuotedPrintableLineChars - 1 - column;
            if (room == 0) {
                put('=');
                put('\r');
                put('\n');
                column = 0;
                continue;
            }
            const std::size_t n = std::min(room, static_cast<std::size_t>(run - p - 1));
            if (out != nullptr) {
                std::memcpy(out + size, p, n);
            }
            size += n;
            column += n;
            p += n;
        }
        const unsigned char c = *p;
        if (c == '\r' && p + 1 != end && p[1] == '\n') {
            put('\r');
            put('\n');
            column = 0;
            p += 2;
            continue;
        }
        const bool lineEnds = p + 1 == end || (p[1] == '\r' && p + 2 != end && p[2] == '\n');
        const QuotedForm form = kQuotedForms[c];
        // A dot that begins a line is encoded, so no line needs dot-stuffing.
        bool literal = (form == QuotedForm::Literal || (form == QuotedForm::LiteralInside && !lineEnds)) &&
                       !(c == '.' && column == 0);
        // A soft break goes where the character would pass the line limit,
        // with room for the "=" itself unless the line ends right after.
        const std::size_t limit = kQuotedPrintableLineChars - (lineEnds ? 0 : 1);
        if (column + (literal ? 1 : 3) > limit) {
            put('=');
            put('\r');
            put('\n');
            column = 0;
            literal = literal && c != '.';
        }
        if (literal) {
            put(static_cast<char>(c));
            column += 1;
        } else {
            put('=');
            put(kUpperHex[c >> 4]);
            put(kUpperHex[c & 0xf]);
            column += 3;
        }
        ++p;
    }
    return size;
}

std::size_t QuotedPrintableSize(std::string_view text)
{
    return EncodeQuotedPrintable(text, nullptr);
}

Bytes QuotedPrintableOfSize(std::string_view text, std::size_t size)
{
    Bytes out;
    ReserveBytes(out, size);
    out.resize(size);
    EncodeQuotedPrintable(text, out.data());
    return out;
}

}  // namespace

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

Bytes QuotedPrintable(std::string_view text)
{
    return QuotedPrintableOfSize(text, QuotedPrintableSize(text));
}

PreparedText PrepareBodyText(std::string_view raw)
{
    const Bytes canonical = CanonicalLineEnds(raw);
    const Charset charset = CharsetOf(canonical);
    if (charset == Charset::Ascii && FitsSevenBit(canonical)) {
        return {canonical, Charset::Ascii, TransferEncoding::SevenBit};
    }
    // Base64 text declared us-ascii is what filters take for disguise, and
    // they weigh any Base64 text a little: it has to be clearly shorter.
    const std::size_t quotedSize = QuotedPrintableSize(canonical);
    const std::size_t base64Size = Base64EncodedSize(canonical.size(), true);
    if (charset != Charset::Ascii && base64Size * kBase64Margin.denominator < quotedSize * kBase64Margin.numerator) {
        return {Base64Encode(canonical, true), charset, TransferEncoding::Base64};
    }
    return {QuotedPrintableOfSize(canonical, quotedSize), charset, TransferEncoding::QuotedPrintable};
}

}  // namespace mailagent
