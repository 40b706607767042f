#include "SmtpMailer.h"
#include "PrebuiltMessage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "BodyText.h"
#include "ByteView.h"
#include "HeaderText.h"

namespace mailagent {

namespace {

constexpr std::int16_t kLowestKind = kTo;
constexpr std::int16_t kHighestKind = kBcc;

}  // namespace

EnvelopeSender EnvelopeSenderOf(std::string_view senderText)
{
    const std::string text = WithoutControlBytes(senderText);
    if (text == kNullReversePath) {
        return EnvelopeSender::Null;
    }
    return ParseAddress(text).second.empty() ? EnvelopeSender::None : EnvelopeSender::Mailbox;
}

SmtpMailer::SmtpMailer(const std::string& to, const std::string& sender, const std::string& subject,
                       const std::string& body, const std::string& server, std::uint32_t port,
                       bool useMxLookup)
    : SmtpMailer(useMxLookup, port)
{
    subject_ = WithoutControlBytes(subject);
    server_ = server;
    SetSender(sender);
    AddRecipient(to, kTo);
    SetMessage(body);
}

SmtpMailer::SmtpMailer(const std::string& to, const std::string& sender, const std::string& subject,
                       const std::vector<std::uint8_t>& body, const std::string& server,
                       std::uint32_t port, bool useMxLookup)
    : SmtpMailer(useMxLookup, port)
{
    subject_ = WithoutControlBytes(subject);
    server_ = server;
    SetSender(sender);
    AddRecipient(to, kTo);
    SetMessage(body);
}

SmtpMailer::SmtpMailer(bool useMxLookup, std::uint32_t port)
    : port_(htons(static_cast<std::uint16_t>(port))), useMxLookup_(useMxLookup)
{
}

SmtpMailer::~SmtpMailer() = default;

std::uint16_t SmtpMailer::GetPortHostOrder() const
{
    return ntohs(port_);
}

bool SmtpMailer::SetSender(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    envelopeSender_ = EnvelopeSenderOf(text);
    if (envelopeSender_ == EnvelopeSender::Null) {
        senderName_.clear();
        senderAddress_.clear();
        return true;
    }
    std::tie(senderName_, senderAddress_) = ParseAddress(WithoutControlBytes(text));
    return true;
}

bool SmtpMailer::AddRecipient(const std::string& text, std::int16_t kind)
{
    if (recipients_.size() >= kMaxRecipients || text.empty()) {
        return false;
    }
    auto [displayName, address] = ParseAddress(WithoutControlBytes(text));
    if (recipients_.empty()) {
        recipientDomain_ = ExtractDomain(address);
    }
    if (kind < kLowestKind || kind > kHighestKind) {
        kind = kBcc;
    }
    recipients_.push_back({std::move(displayName), std::move(address), kind});
    return true;
}

bool SmtpMailer::RemoveRecipient(const std::string& address)
{
    if (address.empty()) {
        return false;
    }
    for (auto it = recipients_.begin(); it != recipients_.end(); ++it) {
        if (it->address == address) {
            recipients_.erase(it);
            return true;
        }
    }
    return false;
}

void SmtpMailer::OfferOnly(const std::vector<std::string>& addresses)
{
    for (Recipient& recipient : recipients_) {
        recipient.inEnvelope =
            std::find(addresses.begin(), addresses.end(), recipient.address) != addresses.end();
    }
}

void SmtpMailer::ClearRecipients()
{
    recipients_.clear();
}

bool SmtpMailer::SetSubject(const std::string& subject)
{
    if (subject.empty()) {
        return false;
    }
    subject_ = WithoutControlBytes(subject);
    return true;
}

bool SmtpMailer::SetMessage(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    body_ = text;
    PrepareBody();
    return true;
}

bool SmtpMailer::SetMessage(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.empty()) {
        return false;
    }
    body_ = AsText(bytes);
    PrepareBody();
    return true;
}

bool SmtpMailer::SetServer(const std::string& server)
{
    if (server.empty()) {
        return false;
    }
    server_ = server;
    return true;
}

void SmtpMailer::SetAuthType(std::int32_t type)
{
    authType_ = type;
}

void SmtpMailer::SetUserName(const std::string& userName)
{
    userName_ = userName;
    useAuth_ = !userName.empty();
}

void SmtpMailer::SetPassword(const std::string& password)
{
    password_ = password;
}

void SmtpMailer::ClearAttachments()
{
    attachments_.clear();
}

void SmtpMailer::ClearMessage()
{
    recipients_.clear();
    attachments_.clear();
    body_.clear();
    bodyCharset_ = Charset::Ascii;
    bodyEncoding_ = TransferEncoding::SevenBit;
    htmlBody_.clear();
    htmlCharset_ = Charset::Ascii;
    recipientDomain_.clear();
    response_.clear();
    prebuilt_.clear();
    outcome_ = {};
}

void SmtpMailer::PrepareBody()
{
    PreparedText prepared = PrepareBodyText(body_);
    body_ = std::move(prepared.wire);
    bodyCharset_ = prepared.charset;
    bodyEncoding_ = prepared.encoding;
    if (!htmlBody_.empty()) {
        FoldLongLines(htmlBody_, DotStuffing::Off);
    }
}

Bytes SmtpMailer::MessageText() const
{
    return prebuilt_.empty() ? ComposeMessage() : PrebuiltDataText(prebuilt_);
}

}  // namespace mailagent
