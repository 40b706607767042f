// The message text after DATA. It is written twice by the same code: once to
// count its bytes and once into a buffer reserved to exactly that size, so a
// large attachment is copied once and the buffer never grows.
#include <algorithm>
#include <array>
#include <ctime>

#include "DateLine.h"
#include "LargeBuffer.h"
#include "MessageId.h"
#include "SmtpMailer.h"

namespace mailagent {

namespace {

constexpr std::string_view kOuterBoundary = "bounds=_NextP_0056wi_0_8_ty789432_tp";
constexpr std::string_view kInnerBoundary = "inner_jfd_0078hj_0_8_part_tp";
constexpr std::string_view kEndOfData = "\r\n.\r\n";
constexpr std::string_view kTextPartHeader =
    "Content-type: text/plain; charset=iso-8859-1\r\nContent-transfer-encoding: 7BIT\r\n\r\n";
constexpr std::string_view kHtmlPartHeader =
    "Content-type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\n";

struct ContentTypeRule {
    std::string_view suffix;  // the file name's last four characters, case-sensitive
    std::string_view line;
};

constexpr std::size_t kSuffixLength = 4;
constexpr std::array<ContentTypeRule, 10> kContentTypes = {{
    {".gif", "Content-Type: image/gif;\r\n"},
    {".jpg", "Content-Type: image/jpg;\r\n"},
    {"jpeg", "Content-Type: image/jpg;\r\n"},
    {".txt", "Content-Type: plain/txt;\r\n"},
    {".bmp", "Content-Type: image/bmp;\r\n"},
    {".htm", "Content-Type: plain/htm;\r\n"},
    {"html", "Content-Type: plain/htm;\r\n"},
    {".png", "Content-Type: image/png;\r\n"},
    {".exe", "Content-Type: application/X-exectype-1;\r\n"},
    {".zip", "Content-Type: application/X-zip-compressed;\r\n"},
}};
constexpr std::string_view kOtherContentType = "Content-Type: application/X-other-1;\r\n";

bool IsLineEndByte(char c)
{
    return c == '\r' || c == '\n';
}

// Counts the bytes the text will take.
class SizeCounter {
public:
    void Put(std::string_view bytes) { size_ += bytes.size(); }
    void PutHeaderText(std::string_view text)
    {
        size_ += text.size() - static_cast<std::size_t>(std::count_if(text.begin(), text.end(), IsLineEndByte));
    }
    std::size_t Size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Appends the text; header values lose their CR and LF bytes, so that no
// value can end its line and start a header of its own.
class Appender {
public:
    explicit Appender(Bytes& out) : out_(out) {}
    void Put(std::string_view bytes) { out_.append(bytes); }
    void PutHeaderText(std::string_view text)
    {
        auto from = text.begin();
        while (from != text.end()) {
            const auto to = std::find_if(from, text.end(), IsLineEndByte);
            out_.append(from, to);
            from = to == text.end() ? to : to + 1;
        }
    }

private:
    Bytes& out_;
};

template <typename Sink>
void WriteSenderLines(Sink& sink, const SmtpMailer& mailer)
{
    sink.Put("From: ");
    sink.PutHeaderText(mailer.GetSenderAddress());
    if (!mailer.GetSenderName().empty()) {
        sink.Put(" (");
        sink.PutHeaderText(mailer.GetSenderName());
        sink.Put(")");
    }
    sink.Put(" \r\nReply-To: ");
    sink.PutHeaderText(mailer.GetSenderAddress());
    sink.Put("\r\n");
}

// One header line naming every recipient of `kind`, continued after each
// comma; nothing when there is none.
template <typename Sink>
void WriteRecipientLine(Sink& sink, const SmtpMailer& mailer, RecipientKind kind, std::string_view name)
{
    bool first = true;
    for (const Recipient& recipient : mailer.GetRecipients()) {
        if (recipient.kind != kind) {
            continue;
        }
        sink.Put(first ? name : std::string_view(",\r\n "));
        sink.PutHeaderText(recipient.address);
        first = false;
    }
    if (!first) {
        sink.Put("\r\n");
    }
}

template <typename Sink>
void WriteBoundaryParameter(Sink& sink, std::string_view boundary)
{
    sink.Put(";\r\n\tboundary=\"");
    sink.Put(boundary);
    sink.Put("\"\r\n");
}

template <typename Sink>
void WriteDelimiter(Sink& sink, std::string_view boundary, bool closing)
{
    // The CR LF right before "--" belongs to the delimiter by MIME's rules; the one before it ends
    // the part's last line.
    sink.Put("\r\n\r\n--");
    sink.Put(boundary);
    sink.Put(closing ? "--\r\n" : "\r\n");
}

template <typename Sink>
void WriteAlternativePart(Sink& sink, const SmtpMailer& mailer)
{
    sink.Put("Content-Type: multipart/alternative");
    WriteBoundaryParameter(sink, kInnerBoundary);
    WriteDelimiter(sink, kInnerBoundary, false);
    sink.Put(kTextPartHeader);
    sink.Put(mailer.GetBody());
    WriteDelimiter(sink, kInnerBoundary, false);
    sink.Put(kHtmlPartHeader);
    sink.Put(mailer.GetHtmlBody());
    WriteDelimiter(sink, kInnerBoundary, true);
    sink.Put("\r\n--");
    sink.Put(kOuterBoundary);
    sink.Put(mailer.GetAttachments().empty() ? "--\r\n" : "\r\n");
}

template <typename Sink>
void WriteAttachmentPart(Sink& sink, const Attachment& attachment, bool last)
{
    sink.Put(ContentTypeLine(attachment.fileName));
    sink.Put("\tname=\"");
    sink.PutHeaderText(attachment.fileName);
    sink.Put("\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"");
    sink.PutHeaderText(attachment.fileName);
    sink.Put("\"\r\n\r\n");
    sink.Put(attachment.encoded);
    WriteDelimiter(sink, kOuterBoundary, last);
}

template <typename Sink>
void WriteMultipartBody(Sink& sink, const SmtpMailer& mailer)
{
    sink.Put("This is a MIME encapsulated message\r\n\r\n--");
    sink.Put(kOuterBoundary);
    sink.Put("\r\n");
    if (!mailer.GetHtmlBody().empty()) {
        WriteAlternativePart(sink, mailer);
    } else {
        sink.Put(kTextPartHeader);
        sink.Put(mailer.GetBody());
        WriteDelimiter(sink, kOuterBoundary, false);
    }
    const std::vector<Attachment>& attachments = mailer.GetAttachments();
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        WriteAttachmentPart(sink, attachments[i], i + 1 == attachments.size());
    }
}

template <typename Sink>
void WriteMessage(Sink& sink, const SmtpMailer& mailer, std::string_view dateLine, std::string_view idLine)
{
    const bool multipart = !mailer.GetAttachments().empty() || !mailer.GetHtmlBody().empty();
    WriteSenderLines(sink, mailer);
    WriteRecipientLine(sink, mailer, kTo, "To: ");
    WriteRecipientLine(sink, mailer, kCc, "Cc: ");
    if (multipart) {
        sink.Put("MIME-Version: 1.0\r\nContent-Type: multipart/mixed");
        WriteBoundaryParameter(sink, kOuterBoundary);
    }
    sink.Put(dateLine);
    sink.Put(idLine);
    sink.Put("Subject: ");
    sink.PutHeaderText(mailer.GetSubject());
    sink.Put("\r\n\r\n");
    if (multipart) {
        WriteMultipartBody(sink, mailer);
    } else {
        sink.Put(mailer.GetBody());
    }
    sink.Put(kEndOfData);
}

}  // namespace

std::string_view ContentTypeLine(std::string_view fileName)
{
    if (fileName.size() >= kSuffixLength) {
        const std::string_view suffix = fileName.substr(fileName.size() - kSuffixLength);
        for (const ContentTypeRule& rule : kContentTypes) {
            if (suffix == rule.suffix) {
                return rule.line;
            }
        }
    }
    return kOtherContentType;
}

Bytes SmtpMailer::ComposeMessage() const
{
    return ComposeMessage(std::time(nullptr));
}

Bytes SmtpMailer::ComposeMessage(std::time_t now) const
{
    // One reading of the clock serves both the Date line and the Message-ID.
    return ComposeMessage(now, NewMessageId(senderAddress_, now));
}

Bytes SmtpMailer::ComposeMessage(std::time_t now, std::string_view messageId) const
{
    const std::string dateLine = DateLine(now);
    const std::string idLine = MessageIdLine(messageId);
    SizeCounter counter;
    WriteMessage(counter, *this, dateLine, idLine);
    Bytes text;
    ReserveBytes(text, counter.Size());
    Appender appender(text);
    WriteMessage(appender, *this, dateLine, idLine);
    return text;
}

}  // namespace mailagent
