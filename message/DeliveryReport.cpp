// The notice's frame: its header, the boundary and the three parts.
#include "DeliveryReport.h"

#include <algorithm>

#include "Address.h"
#include "BodyText.h"
#include "DateLine.h"
#include "DeliveryReportText.h"
#include "EightBitDowngrade.h"
#include "HeaderText.h"
#include "MessageId.h"
#include "RandomText.h"

namespace mailagent {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
// "=_" occurs in no quoted-printable text; the draw keeps it out of the rest.
constexpr std::string_view kBoundaryPrefix = "=_report_";
constexpr std::size_t kBoundaryRandomBytes = 16;
// A 128-bit draw that occurs in the parts is already next to impossible.
constexpr int kBoundaryDraws = 8;
// RFC 5321 section 4.5.3.1.3: a path is at most 256 octets with its brackets.
constexpr std::size_t kMaxAddressOctets = 254;
// An id this long is nobody's; a fresh one goes instead.
constexpr std::size_t kMaxMessageIdOctets = 250;
constexpr std::string_view kDefaultNoticeName = "Mail Delivery System";
constexpr std::string_view kDefaultNoticeLocalPart = "MAILER-DAEMON@";

struct Part {
    std::string header;  // its fields, each ending in CR LF
    std::string body;    // CR LF lines, the last one ended
};

bool EveryLineFits(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(kLineEnd, start);
        if (end == std::string_view::npos) end = text.size();
        if (end - start > kMaxReportLineBytes) return false;
        start = end + kLineEnd.size();
    }
    return true;
}

// `text` with CR LF line ends, its last line ended.
std::string Lines(std::string_view text)
{
    std::string out = CanonicalLineEnds(text);
    if (!out.empty() && !out.ends_with(kLineEnd)) out += kLineEnd;
    return out;
}

// The header block of `message`: the lines before its first empty one.
std::string_view HeaderOf(std::string_view message)
{
    const std::size_t blank = message.find("\r\n\r\n");
    return blank == std::string_view::npos ? message : message.substr(0, blank + kLineEnd.size());
}

// A header line too long for the limit goes on as a continuation, broken at
// a character boundary; NUL bytes go, as no reader can take them.
std::string ShortHeaderLines(std::string_view header)
{
    std::string out;
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(kLineEnd, start);
        if (end == std::string_view::npos) end = header.size();
        std::string line(header.substr(start, end - start));
        std::erase(line, '\0');
        if (line.empty()) break;  // the header ends here
        // A piece after the first goes on a line of its own behind a tab.
        for (std::size_t room = kMaxReportLineBytes; line.size() > room; room = kMaxReportLineBytes - 1) {
            std::size_t cut = room;
            while (cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xc0u) == 0x80u) --cut;
            out.append(line, 0, cut);
            out += "\r\n\t";
            line.erase(0, cut);
        }
        out += line;
        out += kLineEnd;
        start = end + kLineEnd.size();
    }
    return out;
}

std::string_view SevenOrEightBit(std::string_view text)
{
    return HasEightBitByte(text) ? "8bit" : "7bit";
}

Part HumanPart(const DeliveryReportInput& input, bool wholeOriginal)
{
    const std::string text = HumanReadableText(input, wholeOriginal);
    Part part;
    part.header = "Content-Description: Notification\r\n";
    if (CharsetOf(text) == Charset::Ascii) {
        part.header += "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n";
        part.body = text;
    } else {
        part.header += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n";
        part.body = Lines(QuotedPrintable(text));
    }
    return part;
}

Part StatusPart(const DeliveryReportInput& input)
{
    return {"Content-Description: Delivery report\r\nContent-Type: message/delivery-status\r\n",
            DeliveryStatusText(input)};
}

Part OriginalPart(const DeliveryReportInput& input, const std::string& wholeOriginal)
{
    const ReportAction kind = NoticeKind(input);
    const std::string_view which =
        kind == ReportAction::Failed || kind == ReportAction::Delayed ? "Undelivered message" : "Delivered message";
    if (!wholeOriginal.empty()) {
        return {"Content-Description: " + std::string(which) + "\r\nContent-Type: message/rfc822\r\n"
                "Content-Transfer-Encoding: " + std::string(SevenOrEightBit(wholeOriginal)) + "\r\n",
                wholeOriginal};
    }
    const std::string given = Lines(input.originalHeader.empty() ? HeaderOf(Lines(input.originalMessage))
                                                                 : std::string_view(input.originalHeader));
    const std::string header = ShortHeaderLines(given);
    return {"Content-Description: " + std::string(which) + " header\r\nContent-Type: text/rfc822-headers\r\n"
            "Content-Transfer-Encoding: " + std::string(SevenOrEightBit(header)) + "\r\n",
            header};
}

// The original as it is to be returned, or empty when it is not to be or
// cannot be carried as it is (too large, a line too long, a NUL byte).
std::string WholeOriginal(const DeliveryReportInput& input)
{
    if (input.originalMessage.empty() || input.originalMessage.size() > kMaxReturnedMessageBytes) return {};
    std::string whole = Lines(input.originalMessage);
    if (!EveryLineFits(whole) || whole.find('\0') != std::string::npos) return {};
    return whole;
}

bool OccursIn(const std::vector<Part>& parts, std::string_view boundary)
{
    return std::any_of(parts.begin(), parts.end(), [&](const Part& part) {
        return part.header.find(boundary) != std::string::npos || part.body.find(boundary) != std::string::npos;
    });
}

std::string ChooseBoundary(const std::vector<Part>& parts)
{
    std::string boundary;
    int draw = 0;
    do {
        boundary = std::string(kBoundaryPrefix) + RandomHex(kBoundaryRandomBytes);
    } while (OccursIn(parts, boundary) && ++draw < kBoundaryDraws);
    return boundary;
}

std::string NoticeSubject(const DeliveryReportInput& input)
{
    std::string_view words;
    switch (NoticeKind(input)) {
    case ReportAction::Failed:
        words = "Delivery failed";
        break;
    case ReportAction::Delayed:
        words = "Delivery delayed";
        break;
    case ReportAction::Delivered:
        words = "Delivered";
        break;
    case ReportAction::Relayed:
        words = "Relayed";
        break;
    }
    const std::string subject = PrintableLine(input.originalSubject);
    return subject.empty() ? std::string(words) : std::string(words) + ": " + subject;
}

// An address for the notice's header: no longer than any SMTP path holds,
// cut at a character boundary, so the line it goes on fits.
std::string HeaderAddress(std::string_view text)
{
    std::string address = LeadingToken(text);
    if (address.size() <= kMaxAddressOctets) return address;
    std::size_t cut = kMaxAddressOctets;
    while (cut > 0 && (static_cast<unsigned char>(address[cut]) & 0xc0u) == 0x80u) --cut;
    address.resize(cut);
    return address;
}

std::string FromField(const DeliveryReportInput& input)
{
    auto [name, address] = ParseAddress(PrintableLine(input.noticeFrom));
    if (address.empty()) {
        name = kDefaultNoticeName;
        address = std::string(kDefaultNoticeLocalPart) + LeadingToken(input.reportingMta);
    }
    HeaderField field("From");
    AddMailbox(field, name, HeaderAddress(address));
    return std::move(field).Finish();
}

std::string NoticeHeader(const DeliveryReportInput& input, std::string_view boundary)
{
    std::string out = FromField(input);
    HeaderField to("To");
    AddMailbox(to, "", HeaderAddress(input.noticeTo));
    out += std::move(to).Finish();
    HeaderField subject("Subject");
    AddUnstructured(subject, NoticeSubject(input));
    out += std::move(subject).Finish();
    out += DateLine(static_cast<std::time_t>(input.now));
    const std::string id = LeadingToken(input.messageId);
    const bool usable = !id.empty() && id.size() <= kMaxMessageIdOctets;
    out += MessageIdLine(usable ? id : NewMessageId(ParseAddress(input.noticeFrom).second, input.now));
    out += "MIME-Version: 1.0\r\nAuto-Submitted: auto-replied\r\n";
    out += "Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"";
    out += boundary;
    out += "\"\r\n";
    return out;
}

}  // namespace

std::string ComposeDeliveryReport(const DeliveryReportInput& input)
{
    const std::string whole = WholeOriginal(input);
    const std::vector<Part> parts = {HumanPart(input, !whole.empty()), StatusPart(input), OriginalPart(input, whole)};
    const std::string boundary = ChooseBoundary(parts);
    std::string out = NoticeHeader(input, boundary);
    out += "\r\nThis is a MIME-formatted delivery status notification.\r\n";
    for (const Part& part : parts) {
        out += "\r\n--" + boundary + "\r\n";
        out += part.header;
        out += kLineEnd;
        out += part.body;
    }
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

}  // namespace mailagent
