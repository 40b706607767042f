/*
 * Reduces free text to single printable lines and lays it out as header fields, wrapped prose and
 * dates for a delivery notice. PrintableLine is the base step: LeadingToken and AsciiLine pass
 * their text through it, so a control byte in a reply or address cannot end a line. FoldedField
 * and WrappedParagraph only place line breaks and do not clean their input, so cleaning has to
 * come first. NoticeKind boils the recipients down to the one action that sets the notice's
 * wording.
 */
#include "DeliveryReportText.h"

#include <algorithm>
#include <cstdint>

#include "DateLine.h"
#include "HeaderText.h"

namespace mailagent {

namespace {

constexpr std::string_view kDatePrefix = "Date: ";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kFold = "\r\n ";
constexpr char kReplacement = '?';
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Bytes from 0x80 up do not count, so the parts of a multi-byte UTF-8 character get through to the
// sequence check.
bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `bytes`.
std::uint32_t CodePoint(std::string_view bytes, std::size_t length)
{
    // Indexed by sequence length; each mask strips the length marker from the lead byte. For C3
    // A9, 0xC3 & 0x1f is 3, and 3 << 6 | 0x29 gives 0xE9.
    static constexpr unsigned char kLeadMasks[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    std::uint32_t value = static_cast<unsigned char>(bytes[0]) & kLeadMasks[length];
    for (std::size_t i = 1; i < length; ++i) {
        value = value << 6 | (static_cast<unsigned char>(bytes[i]) & 0x3fu);
    }
    return value;
}

std::string Hex(std::uint32_t value)
{
    std::string digits;
    // Digits come out lowest first, hence the insertion at the front; testing at the end makes
    // zero give "0" rather than nothing.
    do {
        digits.insert(digits.begin(), kHexDigits[value & 0xfu]);
        value >>= 4;
    } while (value != 0);
    return digits;
}

// How many leading bytes of `text` (valid UTF-8 after PrintableLine) make
// whole characters within `limit` bytes; at least one character.
std::size_t CharacterBoundaryWithin(std::string_view text, std::size_t limit)
{
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = std::max<std::size_t>(Utf8SequenceLength(text.substr(end)), 1);
        // The first character is taken even when wider than `limit`, so a caller that removes the
        // result in a loop always gets further.
        if (end + length > limit && end > 0) break;
        end += length;
    }
    return end;
}

}  // namespace

// A run of control bytes and spaces becomes one space, dropped at either end, and a byte that
// starts no valid UTF-8 sequence becomes '?': " a\r\n b\xff" gives "a b?".
std::string PrintableLine(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (IsControl(c) || c == ' ') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
            ++i;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(text.substr(i));
        if (length == 0) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Cuts before cleaning, so what follows a line break is lost instead of joined on: "a@b\r\nX: y"
// gives "a@b". Text that begins with a space or control byte gives an empty result.
std::string LeadingToken(std::string_view text)
{
    const auto end = std::find_if(text.begin(), text.end(), [](char c) {
        return IsControl(static_cast<unsigned char>(c)) || c == ' ';
    });
    return PrintableLine(text.substr(0, static_cast<std::size_t>(end - text.begin())));
}

// Non-ASCII characters, and those in `alsoEscaped`, are written as \x{hex}, so é becomes \x{E9}.
// The backslash itself becomes \x{5C}, so an escape in the result cannot be confused with one that
// stood in the text.
std::string AsciiLine(std::string_view text, std::string_view alsoEscaped)
{
    const std::string printable = PrintableLine(text);
    std::string out;
    out.reserve(printable.size());
    for (std::size_t i = 0; i < printable.size();) {
        const std::size_t length = std::max<std::size_t>(Utf8SequenceLength(std::string_view(printable).substr(i)), 1);
        if (length == 1 && printable[i] != '\\' && alsoEscaped.find(printable[i]) == std::string_view::npos) {
            out.push_back(printable[i]);
        } else {
            out += "\\x{" + Hex(CodePoint(std::string_view(printable).substr(i), length)) + "}";
        }
        i += length;
    }
    return out;
}

std::string FoldedField(std::string_view name, std::string_view value)
{
    std::string out(name);
    out += ':';
    const std::size_t start = out.size();
    std::size_t column = start;
    std::size_t at = 0;
    while (at < value.size()) {
        const std::size_t space = value.find(' ', at);
        std::string_view word = value.substr(at, space == std::string_view::npos ? space : space - at);
        at = space == std::string_view::npos ? value.size() : space + 1;
        if (word.empty()) continue;
        while (!word.empty()) {
            // The first word stays on the name's line however long it is, so no fold leaves that
            // line without a value.
            if (column > start && column + 1 + word.size() > kFoldedLineChars) {
                out += kFold;
                column = 1;
            } else {
                out += ' ';
                ++column;
            }
            // A word too long for a whole line is cut here; the rest goes round again and lands
            // behind a fold.
            const std::string_view piece = word.substr(0, kMaxReportLineBytes - column);
            word.remove_prefix(piece.size());
            out += piece;
            column += piece.size();
        }
    }
    out += kLineEnd;
    return out;
}

std::string WrappedParagraph(std::string_view text, std::string_view indent)
{
    std::string out;
    std::string line(indent);
    // At least 1 even when the indent fills the line, so long words still shrink on each turn.
    const std::size_t room = kProseLineChars > indent.size() + 1 ? kProseLineChars - indent.size() : 1;
    const auto endLine = [&] {
        out += line;
        out += kLineEnd;
        line = indent;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = text.find(' ', at);
        std::string_view word = text.substr(at, space == std::string_view::npos ? space : space - at);
        at = space == std::string_view::npos ? text.size() : space + 1;
        while (!word.empty()) {
            const bool lineEmpty = line.size() == indent.size();
            if (!lineEmpty && line.size() + 1 + word.size() > kProseLineChars) endLine();
            if (line.size() > indent.size()) line += ' ';
            const std::size_t take = word.size() <= room ? word.size() : CharacterBoundaryWithin(word, room);
            line += word.substr(0, take);
            word.remove_prefix(take);
            if (!word.empty()) endLine();
        }
    }
    // Empty text still yields one line, holding just the indent.
    if (line.size() > indent.size() || out.empty()) endLine();
    return out;
}

std::string ReportDate(std::int64_t seconds)
{
    std::string line = DateLine(static_cast<std::time_t>(seconds));
    // DateLine returns an empty string for a time it cannot write; that stays empty here instead
    // of underflowing the length below.
    if (line.size() < kDatePrefix.size() + kLineEnd.size()) return {};
    return line.substr(kDatePrefix.size(), line.size() - kDatePrefix.size() - kLineEnd.size());
}

// The gravest action wins: one failed recipient among nine delivered makes the whole notice a
// failure.
ReportAction NoticeKind(const DeliveryReportInput& input)
{
    const auto any = [&](ReportAction action) {
        return std::any_of(input.recipients.begin(), input.recipients.end(),
                           [&](const RecipientReport& r) { return r.action == action; });
    };
    if (any(ReportAction::Failed)) return ReportAction::Failed;
    if (any(ReportAction::Delayed)) return ReportAction::Delayed;
    if (any(ReportAction::Delivered)) return ReportAction::Delivered;
    // A notice about nobody is the caller's mistake; it reads as a failure.
    return any(ReportAction::Relayed) ? ReportAction::Relayed : ReportAction::Failed;
}

}  // namespace mailagent
