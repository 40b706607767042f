// The message text as a source: the header block and each part's headers
// are built at once (they are small), the bodies are borrowed from the
// draft, and each attachment is read and encoded only as the text is read.
#include "MessageComposer.h"

#include "DateLine.h"
#include "HeaderText.h"
#include "MediaTypes.h"
#include "MessageId.h"
#include "RandomText.h"

namespace mailagent {

namespace {

constexpr std::string_view kOuterBoundary = "bounds=_NextP_0056wi_0_8_ty789432_tp";
constexpr std::string_view kInnerBoundary = "inner_jfd_0078hj_0_8_part_tp";
// Random boundaries hold "=_", which neither quoted-printable nor Base64
// text can: only 7bit text could ever repeat one.
constexpr std::string_view kRandomOuterPrefix = "bounds=_NextP_";
constexpr std::string_view kRandomInnerPrefix = "inner=_";
constexpr std::size_t kBoundaryRandomBytes = 16;
// A 128-bit draw that occurs in the text is already next to impossible.
constexpr int kBoundaryDraws = 8;
// Ends the last line; the sender frames the text for DATA.
constexpr std::string_view kLastLineEnd = "\r\n";
constexpr std::string_view kSevenBitTextPartHeader =
    "Content-type: text/plain; charset=us-ascii\r\nContent-transfer-encoding: 7BIT\r\n\r\n";
constexpr std::string_view kDispositionStart = "Content-Disposition: attachment;";

bool OccursIn(std::string_view text, const FixedHeader& boundaries)
{
    return text.find(boundaries.outerBoundary) != std::string_view::npos ||
           text.find(boundaries.innerBoundary) != std::string_view::npos;
}

// The fixed boundaries while the text part does not hold them (Base64 parts
// cannot), else random ones that it does not hold.
void ChooseBoundaries(std::string_view text, FixedHeader& boundaries)
{
    boundaries.outerBoundary = kOuterBoundary;
    boundaries.innerBoundary = kInnerBoundary;
    for (int draw = 0; draw < kBoundaryDraws && OccursIn(text, boundaries); ++draw) {
        boundaries.outerBoundary = std::string(kRandomOuterPrefix) + RandomHex(kBoundaryRandomBytes);
        boundaries.innerBoundary = std::string(kRandomInnerPrefix) + RandomHex(kBoundaryRandomBytes);
    }
}

std::string_view TransferEncodingName(TransferEncoding encoding)
{
    switch (encoding) {
    case TransferEncoding::SevenBit:
        return "7bit";
    case TransferEncoding::QuotedPrintable:
        return "quoted-printable";
    case TransferEncoding::Base64:
        break;
    }
    return "base64";
}

std::string TextPartHeader(const MessageDraft& draft)
{
    if (draft.GetBodyEncoding() == TransferEncoding::SevenBit) {
        return std::string(kSevenBitTextPartHeader);
    }
    return "Content-type: text/plain; charset=" + std::string(CharsetName(draft.GetBodyCharset())) +
           "\r\nContent-transfer-encoding: " + std::string(TransferEncodingName(draft.GetBodyEncoding())) +
           "\r\n\r\n";
}

std::string HtmlPartHeader(const MessageDraft& draft)
{
    return "Content-type: text/html; charset=" + std::string(CharsetName(draft.GetHtmlCharset())) +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
}

std::string SenderLines(const MessageDraft& draft)
{
    const std::string& address = draft.GetSenderAddress();
    const std::string replyTo = "Reply-To: " + address + "\r\n";
    if (DisplayNameText(draft.GetSenderName()).empty()) {
        return "From: " + address + " \r\n" + replyTo;
    }
    HeaderField from("From");
    AddMailbox(from, draft.GetSenderName(), address);
    return std::move(from).Finish() + replyTo;
}

// One header line naming every recipient of `kind`, continued after each
// comma; nothing when there is none.
std::string RecipientLine(const MessageDraft& draft, RecipientKind kind, std::string_view name)
{
    HeaderField field(name);
    bool first = true;
    for (const Recipient& recipient : draft.GetRecipients()) {
        if (recipient.kind != kind) {
            continue;
        }
        if (!first) {
            field.Append(",");
            field.Break();
        }
        AddMailbox(field, recipient.displayName, recipient.address);
        first = false;
    }
    return first ? std::string() : std::move(field).Finish();
}

std::string BoundaryParameter(std::string_view boundary)
{
    return ";\r\n\tboundary=\"" + std::string(boundary) + "\"\r\n";
}

std::string MimeHeader(const MessageDraft& draft, const FixedHeader& boundaries)
{
    if (!boundaries.outerBoundary.empty()) {
        return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed" + BoundaryParameter(boundaries.outerBoundary);
    }
    if (draft.GetBodyEncoding() == TransferEncoding::SevenBit) {
        return {};
    }
    return "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" +
           std::string(CharsetName(draft.GetBodyCharset())) +
           "\r\nContent-Transfer-Encoding: " + std::string(TransferEncodingName(draft.GetBodyEncoding())) + "\r\n";
}

std::string HeaderBlock(const MessageDraft& draft, const FixedHeader& boundaries, std::string_view dateLine,
                        std::string_view messageId)
{
    HeaderField subject("Subject");
    AddUnstructured(subject, draft.GetSubject());
    return SenderLines(draft) + RecipientLine(draft, kTo, "To") + RecipientLine(draft, kCc, "Cc") +
           MimeHeader(draft, boundaries) + std::string(dateLine) + MessageIdLine(messageId) +
           std::move(subject).Finish() + "\r\n";
}

// Parameters each on a line of their own after a tab, ";" between them.
std::string ParameterLines(const std::vector<std::string>& pieces)
{
    std::string lines;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        lines += "\t" + pieces[i] + (i + 1 < pieces.size() ? ";\r\n" : "\r\n");
    }
    return lines;
}

std::string AttachmentHeader(const Attachment& attachment)
{
    const std::vector<std::string> filename = ParameterPieces("filename", attachment.fileName);
    const std::size_t oneLine = kDispositionStart.size() + 1 + filename.front().size();
    const std::string disposition = filename.size() == 1 && oneLine <= kFoldedLineChars
                                        ? std::string(kDispositionStart) + " " + filename.front() + "\r\n"
                                        : std::string(kDispositionStart) + "\r\n" + ParameterLines(filename);
    return ContentTypeLine(attachment.fileName) + ParameterLines(ParameterPieces("name", attachment.fileName)) +
           "Content-Transfer-Encoding: base64\r\n" + disposition + "\r\n";
}

void WriteDelimiter(MessageSource& sink, std::string_view boundary, bool closing)
{
    sink.AddText("\r\n\r\n--");
    sink.AddText(boundary);
    sink.AddText(closing ? "--\r\n" : "\r\n");
}

void WriteAlternativePart(MessageSource& sink, const MessageDraft& draft, const FixedHeader& boundaries)
{
    sink.AddText("Content-Type: multipart/alternative");
    sink.AddText(BoundaryParameter(boundaries.innerBoundary));
    WriteDelimiter(sink, boundaries.innerBoundary, false);
    sink.AddText(TextPartHeader(draft));
    sink.AddKept(draft.GetBody());
    WriteDelimiter(sink, boundaries.innerBoundary, false);
    sink.AddText(HtmlPartHeader(draft));
    sink.AddKept(draft.GetHtmlBody());
    WriteDelimiter(sink, boundaries.innerBoundary, true);
    sink.AddText("\r\n--");
    sink.AddText(boundaries.outerBoundary);
    sink.AddText(draft.GetAttachments().empty() ? "--\r\n" : "\r\n");
}

void WriteMultipartBody(MessageSource& sink, const MessageDraft& draft, const FixedHeader& boundaries)
{
    sink.AddText("This is a MIME encapsulated message\r\n\r\n--");
    sink.AddText(boundaries.outerBoundary);
    sink.AddText("\r\n");
    if (!draft.GetHtmlBody().empty()) {
        WriteAlternativePart(sink, draft, boundaries);
    } else {
        sink.AddText(TextPartHeader(draft));
        sink.AddKept(draft.GetBody());
        WriteDelimiter(sink, boundaries.outerBoundary, draft.GetAttachments().empty());
    }
    const std::vector<Attachment>& attachments = draft.GetAttachments();
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        sink.AddText(AttachmentHeader(attachments[i]));
        sink.AddBase64File(attachments[i].path, attachments[i].size);
        WriteDelimiter(sink, boundaries.outerBoundary, i + 1 == attachments.size());
    }
}

void WriteMessage(MessageSource& sink, const MessageDraft& draft, const FixedHeader& header)
{
    sink.AddText(header.block);
    if (!header.outerBoundary.empty()) {
        WriteMultipartBody(sink, draft, header);
    } else {
        sink.AddKept(draft.GetBody());
    }
    sink.AddText(kLastLineEnd);
}

}  // namespace

std::string ContentTypeLine(std::string_view fileName)
{
    return "Content-Type: " + std::string(MediaTypeOf(fileName)) + ";\r\n";
}

BodyShape ShapeOf(const MessageDraft& draft)
{
    return draft.GetAttachments().empty() && draft.GetHtmlBody().empty() ? BodyShape::Plain : BodyShape::Multipart;
}

FixedHeader FixHeader(const MessageDraft& draft, BodyShape shape, std::time_t now, std::string_view messageId)
{
    FixedHeader header;
    if (shape == BodyShape::Multipart) {
        ChooseBoundaries(draft.GetBody(), header);
    }
    header.block = HeaderBlock(draft, header, DateLine(now), messageId);
    return header;
}

MessageSource ComposedSource(const MessageDraft& draft, const FixedHeader& header)
{
    MessageSource source;
    WriteMessage(source, draft, header);
    return source;
}

Bytes ComposeMessage(const MessageDraft& draft, const FixedHeader& header)
{
    MessageSource source = ComposedSource(draft, header);
    return ReadAll(source);
}

Bytes ComposeMessage(const MessageDraft& draft, std::time_t now, std::string_view messageId)
{
    return ComposeMessage(draft, FixHeader(draft, ShapeOf(draft), now, messageId));
}

}  // namespace mailagent
