#include "PrebuiltMessage.h"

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
#include "SmtpMailer.h"

namespace mailagent {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kEndOfDataLine = ".\r\n";
// RFC 5322 section 3.6.3: Bcc names recipients the others must not see.
constexpr std::string_view kBccName = "Bcc";
constexpr std::string_view kDateName = "Date";
constexpr std::string_view kMessageIdName = "Message-ID";

// One line of the text: `content` without its LF and without a CR before it;
// `whole` with both.
struct Line {
    std::string_view content;
    std::string_view whole;
};

// Hands out the text's lines in order; the last may lack its LF.
class LineReader {
public:
    // Only a view is kept, and the lines handed out point into the same text, so the text must
    // outlive both the reader and its lines.
    explicit LineReader(std::string_view text) : rest_(text) {}

    bool Next(Line& line)
    {
        if (rest_.empty())
            return false;
        const std::size_t lf = rest_.find('\n');
        const std::size_t end = lf == std::string_view::npos ? rest_.size() : lf + 1;
        line.whole = rest_.substr(0, end);
        line.content = line.whole;
        if (line.content.ends_with('\n'))
            line.content.remove_suffix(1);
        if (line.content.ends_with('\r'))
            line.content.remove_suffix(1);
        rest_.remove_prefix(end);
        return true;
    }

    // Where the next line starts, as an offset from the end of the text.
    std::size_t Remaining() const { return rest_.size(); }

private:
    std::string_view rest_;
};

// Meaningful within the header only. A line of nothing but blanks counts as a continuation and
// does not end the header; only a line with no content does.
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
    // One unfit byte rejects the whole name, so "Subject : x" has no field name because of the
    // space before the colon.
    return std::all_of(name.begin(), name.end(), IsFieldNameByte) ? name : std::string_view();
}

bool SameName(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many bytes from `b` as `a` has. The
    // casts are needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// RFC 5322 section 3.6.4 wants the id unique worldwide: 128 random bits
// beside the time make a clash as unlikely as a random UUID's.
constexpr std::size_t kIdRandomBytes = 16;
constexpr std::size_t kHostNameBytes = 256;
constexpr std::string_view kFallbackDomain = "localhost";

bool IsDomainByte(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

bool IsPlainDomain(std::string_view domain)
{
    return !domain.empty() && std::all_of(domain.begin(), domain.end(), IsDomainByte);
}

std::string LocalHostName()
{
    std::array<char, kHostNameBytes> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return name.data();
}

std::string IdDomain(std::string_view senderAddress)
{
    const std::string fromSender = ExtractDomain(ParseAddress(senderAddress).second);
    if (IsPlainDomain(fromSender))
        return fromSender;
    const std::string host = LocalHostName();
    return IsPlainDomain(host) ? host : std::string(kFallbackDomain);
}

std::string Hex(const std::uint8_t* bytes, std::size_t size)
{
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return hex;
}

// Without random bytes the process id and a counter still keep the ids of
// one host apart.
std::string UniquePart()
{
    std::array<std::uint8_t, kIdRandomBytes> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled == bytes.size())
        return Hex(bytes.data(), bytes.size());
    static std::atomic<std::uint64_t> counter{0};
    return std::to_string(::getpid()) + "." + std::to_string(++counter);
}

std::string MessageIdLine(std::time_t now, std::string_view senderAddress)
{
    return "Message-ID: <" + std::to_string(static_cast<std::int64_t>(now)) + "." + UniquePart() +
           "@" + IdDomain(senderAddress) + ">\r\n";
}

}  // namespace

AddedHeaderLines HeaderLinesFor(std::time_t now, std::string_view senderAddress)
{
    return {DateLine(now), MessageIdLine(now, senderAddress)};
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
        // Past the header only the line length matters, but the walk goes on to the last line of
        // the body.
        if (!inHeader)
            continue;
        if (line.content.empty()) {
            inHeader = false;
        } else if (IsContinuation(line.content)) {
            // A continuation needs a field to continue, so an indented first line is a fault.
            if (fields == 0)
                return {PrebuiltFault::MalformedHeader, number};
        } else if (FieldName(line.content).empty()) {
            return {PrebuiltFault::MalformedHeader, number};
        } else {
            ++fields;
        }
    }
    // Reached for an empty text and for one that starts with a blank line. It is judged last, so
    // an overlong body line is reported in its place.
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

std::string CompletePrebuiltHeader(std::string_view text, const AddedHeaderLines& added)
{
    std::string out;
    out.reserve(text.size() + added.date.size() + added.messageId.size() + kLineBreak.size());
    LineReader reader(text);
    Line line;
    bool skipping = false;
    bool hasDate = false;
    bool hasMessageId = false;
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
        }
        if (!skipping)
            out.append(line.whole);
    }
    if (!out.empty() && !out.ends_with('\n'))
        out.append(kLineBreak);
    if (!hasDate)
        out.append(added.date);
    if (!hasMessageId)
        out.append(added.messageId);
    out.append(text.substr(bodyOffset));
    return out;
}

Bytes PrebuiltDataText(std::string_view text)
{
    Bytes data = NormalizeLineEnds(text);
    // The closing dot ends the data only when it stands alone on a line, so "hi" must become
    // "hi\r\n.\r\n".
    if (!data.ends_with(kLineBreak))
        data.append(kLineBreak);
    data.append(kEndOfDataLine);
    return data;
}

Bytes SmtpMailer::MessageText() const
{
    return prebuilt_.empty() ? ComposeMessage() : PrebuiltDataText(prebuilt_);
}

}  // namespace mailagent
