// One message as its writer gives it: the sender, the recipients with their
// kinds, the subject, the plain and HTML bodies and the attachments, each
// checked and prepared as it is set. Its text is the composer's
// (MessageComposer.h); to whom and how it goes is the sender's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"
#include "BodyText.h"
#include "HeaderText.h"

namespace mailagent {

enum RecipientKind : std::int16_t { kTo = 0, kCc = 1, kBcc = 2 };

struct Recipient {
    std::string displayName;
    std::string address;
    std::int16_t kind = kTo;
    // False once settled at an earlier attempt: still shown in the header,
    // no longer offered in RCPT TO.
    bool inEnvelope = true;
};

// Read and encoded only as the message text is (MessageSource.h): the
// draft holds where the file is and the size it had when it was added.
struct Attachment {
    std::string path;
    std::string fileName;  // last path component
    std::uint64_t size = 0;
};

// The recipients one message holds at most; AddRecipient refuses the next.
inline constexpr std::size_t kMaxRecipients = 100;

// The part of `path` after its last '/', else after its last backslash, else the
// whole path: the name an attachment is sent and removed by.
std::string AttachmentFileName(std::string_view path);

// Every text a setter takes loses its control bytes (WithoutControlBytes),
// so that no value can end a header line; an empty text changes nothing and
// answers false.
class MessageDraft {
public:
    // "Name <address>" or a bare address.
    bool SetSender(const std::string& text);
    void ClearSender();
    // A kind out of range becomes kBcc.
    bool AddRecipient(const std::string& text, std::int16_t kind);
    // Removes the first recipient with exactly this address.
    bool RemoveRecipient(const std::string& address);
    void ClearRecipients();
    // Offers only the recipients whose address is in `addresses`; the others
    // stay in the header.
    void OfferOnly(const std::vector<std::string>& addresses);
    bool SetSubject(const std::string& subject);
    // The plain body, prepared for transmission (PrepareBodyText).
    bool SetBody(std::string_view text);

    // False when the file is no regular file this process can read.
    bool AddAttachment(const std::string& path);
    // By path or file name: the first attachment of that file name.
    bool RemoveAttachment(const std::string& pathOrName);
    void ClearAttachments();
    bool SetHtmlBody(std::string_view text);
    bool SetHtmlBodyFromFile(const std::string& path);

    // Empties the recipients, the bodies and the attachments; sender and
    // subject stay.
    void ClearContent();

    const std::string& GetSenderName() const { return senderName_; }
    const std::string& GetSenderAddress() const { return senderAddress_; }
    const std::vector<Recipient>& GetRecipients() const { return recipients_; }
    const std::string& GetSubject() const { return subject_; }
    const Bytes& GetBody() const { return body_; }
    Charset GetBodyCharset() const { return bodyCharset_; }
    TransferEncoding GetBodyEncoding() const { return bodyEncoding_; }
    const Bytes& GetHtmlBody() const { return htmlBody_; }
    Charset GetHtmlCharset() const { return htmlCharset_; }
    const std::vector<Attachment>& GetAttachments() const { return attachments_; }

private:
    std::vector<Recipient> recipients_;
    std::string senderName_;
    std::string senderAddress_;
    std::string subject_;
    Bytes body_;  // in bodyEncoding_
    Charset bodyCharset_ = Charset::Ascii;
    TransferEncoding bodyEncoding_ = TransferEncoding::SevenBit;
    Bytes htmlBody_;                        // Base64
    Charset htmlCharset_ = Charset::Ascii;  // of the HTML before its Base64
    std::vector<Attachment> attachments_;
};

}  // namespace mailagent
