#include "PrebuiltMessage.h"
#include "Address.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "BodyText.h"
#include "DateLine.h"
#include "HeaderText.h"
#include "MessageId.h"

namespace mailagent {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
// RFC 5322 section 3.6.3: Bcc names recipients the others must not see.
constexpr std::string_view kBccName = "Bcc";
constexpr std::string_view kDateName = "Date";
constexpr std::string_view kMessageIdName = "Message-ID";
constexpr std::string_view kFromName = "From";

// One line of the text: `content` without its line end, `whole` with it.
struct Line {
    std::string_view content;
    std::string_view whole;
};

// Hands out the text's lines in order; the last may lack its line end. A
// line ends at CR LF, LF or a bare CR, as it will on the wire.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}

    bool Next(Line& line)
    {
        if (rest_.empty())
            return false;
        const std::size_t breakAt = rest_.find_first_of("\r\n");
        std::size_t end = rest_.size();
        std::size_t content = rest_.size();
        if (breakAt != std::string_view::npos) {
            content = breakAt;
            end = rest_.compare(breakAt, 2, "\r\n") == 0 ? breakAt + 2 : breakAt + 1;
        }
        line.whole = rest_.substr(0, end);
        line.content = rest_.substr(0, content);
        rest_.remove_prefix(end);
        return true;
    }

    // Where the next line starts, as an offset from the end of the text.
    std::size_t Remaining() const { return rest_.size(); }

private:
    std::string_view rest_;
};

bool IsContinuation(std::string_view content)
{
    return !content.empty() && (content.front() == ' ' || content.front() == '\t');
}

// RFC 5322 section 3.6.8: a field name is one or more printable US-ASCII
// characters other than the colon, and the colon follows it at once.
bool IsFieldNameByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126 && c != ':';
}

// The field name of a line that starts a field, or empty.
std::string_view FieldName(std::string_view content)
{
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    const std::string_view name = content.substr(0, colon);
    return std::all_of(name.begin(), name.end(), IsFieldNameByte) ? name : std::string_view();
}

bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A submission server adds the From field a message lacks, from its sender.
std::string FromLine(std::string_view sender)
{
    const auto [name, address] = ParseAddress(WithoutControlBytes(sender));
    if (address.empty())
        return {};
    HeaderField from(kFromName);
    AddMailbox(from, name, address);
    return std::move(from).Finish();
}

}  // namespace

AddedHeaderLines HeaderLinesFor(std::time_t now, std::string_view sender)
{
    return {DateLine(now), MessageIdLine(NewMessageId(ParseAddress(sender).second, now)), FromLine(sender)};
}

PrebuiltVerdict CheckPrebuiltMessage(std::string_view text)
{
    LineReader reader(text);
    Line line;
    bool inHeader = true;
    std::size_t fields = 0;
    for (std::size_t number = 1; reader.Next(line); ++number) {
        if (line.content.size() > kMaxLineBytes)
            return {PrebuiltFault::LineTooLong, number};
        if (!inHeader)
            continue;
        if (line.content.empty()) {
            inHeader = false;
        } else if (IsContinuation(line.content)) {
            if (fields == 0)
                return {PrebuiltFault::MalformedHeader, number};
        } else if (FieldName(line.content).empty()) {
            return {PrebuiltFault::MalformedHeader, number};
        } else {
            ++fields;
        }
    }
    if (fields == 0)
        return {PrebuiltFault::Empty, 0};
    return {};
}

std::string DescribePrebuiltVerdict(const PrebuiltVerdict& verdict)
{
    const std::string where = "line " + std::to_string(verdict.line);
    switch (verdict.fault) {
    case PrebuiltFault::None:
        return "the message can be sent";
    case PrebuiltFault::Empty:
        return "the message has no header fields";
    case PrebuiltFault::LineTooLong:
        return where + " is longer than " + std::to_string(kMaxLineBytes) + " octets";
    case PrebuiltFault::MalformedHeader:
        return where + " of the header is not a header field";
    }
    return "the message is not valid";
}

bool PrebuiltHasField(std::string_view text, std::string_view name)
{
    LineReader reader(text);
    Line line;
    while (reader.Next(line) && !line.content.empty()) {
        if (!IsContinuation(line.content) && SameName(FieldName(line.content), name))
            return true;
    }
    return false;
}

std::string CompletePrebuiltHeader(std::string_view text, const AddedHeaderLines& added)
{
    std::string out;
    out.reserve(text.size() + added.date.size() + added.messageId.size() + added.from.size() + kLineBreak.size());
    LineReader reader(text);
    Line line;
    bool skipping = false;
    bool hasDate = false;
    bool hasMessageId = false;
    bool hasFrom = false;
    std::size_t bodyOffset = text.size();
    while (reader.Next(line)) {
        if (line.content.empty()) {
            bodyOffset = text.size() - reader.Remaining() - line.whole.size();
            break;
        }
        if (!IsContinuation(line.content)) {
            const std::string_view name = FieldName(line.content);
            skipping = SameName(name, kBccName);
            hasDate = hasDate || SameName(name, kDateName);
            hasMessageId = hasMessageId || SameName(name, kMessageIdName);
            hasFrom = hasFrom || SameName(name, kFromName);
        }
        if (!skipping)
            out.append(line.whole);
    }
    if (!out.empty() && !out.ends_with('\n') && !out.ends_with('\r'))
        out.append(kLineBreak);
    if (!hasFrom)
        out.append(added.from);
    if (!hasDate)
        out.append(added.date);
    if (!hasMessageId)
        out.append(added.messageId);
    out.append(text.substr(bodyOffset));
    return out;
}

Bytes PrebuiltMessageText(std::string_view text)
{
    Bytes canonical = CanonicalLineEnds(text);
    if (!canonical.ends_with(kLineBreak))
        canonical.append(kLineBreak);
    return canonical;
}

MessageSource PrebuiltMessageSource(std::string_view text)
{
    MessageSource source;
    source.AddWithLineEnds(text);
    return source;
}

}  // namespace mailagent
