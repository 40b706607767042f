#include "SmtpMailer.h"

#include "PrebuiltMessage.h"

#include <arpa/inet.h>

#include <utility>

#include "Address.h"
#include "ByteView.h"
#include "DataStream.h"
#include "HeaderText.h"
#include "MessageId.h"
#include "Secrets.h"

namespace mailagent {

EnvelopeSender EnvelopeSenderOf(std::string_view senderText)
{
    const std::string text = WithoutControlBytes(senderText);
    // Must come before the parse: ParseAddress finds an empty address in "<>", which would read as
    // None. Only the exact text counts, after control bytes are dropped.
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
    draft_.SetSubject(subject);
    relayOrNameServer_ = server;
    SetSender(sender);
    AddRecipient(to, kTo);
    SetMessage(body);
}

SmtpMailer::SmtpMailer(const std::string& to, const std::string& sender, const std::string& subject,
                       const std::vector<std::uint8_t>& body, const std::string& server,
                       std::uint32_t port, bool useMxLookup)
    : SmtpMailer(useMxLookup, port)
{
    draft_.SetSubject(subject);
    relayOrNameServer_ = server;
    SetSender(sender);
    AddRecipient(to, kTo);
    SetMessage(body);
}

SmtpMailer::SmtpMailer(bool useMxLookup, std::uint32_t port)
    : port_(htons(static_cast<std::uint16_t>(port))), useMxLookup_(useMxLookup)
{
}

SmtpMailer::~SmtpMailer()
{
    WipeSecret(password_);
}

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
        draft_.ClearSender();
        return true;
    }
    return draft_.SetSender(text);
}

bool SmtpMailer::AddRecipient(const std::string& text, std::int16_t kind)
{
    return draft_.AddRecipient(text, kind);
}

bool SmtpMailer::RemoveRecipient(const std::string& address)
{
    return draft_.RemoveRecipient(address);
}

void SmtpMailer::OfferOnly(const std::vector<std::string>& addresses)
{
    draft_.OfferOnly(addresses);
}

void SmtpMailer::ClearRecipients()
{
    draft_.ClearRecipients();
}

bool SmtpMailer::SetSubject(const std::string& subject)
{
    return draft_.SetSubject(subject);
}

bool SmtpMailer::SetMessage(const std::string& text)
{
    return draft_.SetBody(text);
}

bool SmtpMailer::SetMessage(const std::vector<std::uint8_t>& bytes)
{
    return draft_.SetBody(AsText(bytes));
}

bool SmtpMailer::AddAttachment(const std::string& path)
{
    return draft_.AddAttachment(path);
}

bool SmtpMailer::RemoveAttachment(const std::string& pathOrName)
{
    return draft_.RemoveAttachment(pathOrName);
}

void SmtpMailer::ClearAttachments()
{
    draft_.ClearAttachments();
}

bool SmtpMailer::SetHtmlBody(const std::string& text)
{
    return draft_.SetHtmlBody(text);
}

bool SmtpMailer::SetHtmlBody(const std::vector<std::uint8_t>& bytes)
{
    return draft_.SetHtmlBody(AsText(bytes));
}

bool SmtpMailer::SetHtmlBodyFromFile(const std::string& path)
{
    return draft_.SetHtmlBodyFromFile(path);
}

bool SmtpMailer::SetServer(const std::string& server)
{
    if (server.empty()) {
        return false;
    }
    relayOrNameServer_ = server;
    return true;
}

void SmtpMailer::SetAuthType(std::int32_t type)
{
    authType_ = type;
}

void SmtpMailer::SetUserName(const std::string& userName)
{
    userName_ = userName;
    // The user name alone switches authentication on or off; the password has no say in it.
    useAuth_ = !userName.empty();
}

void SmtpMailer::SetPassword(const std::string& password)
{
    password_ = password;
}

void SmtpMailer::ClearMessage()
{
    draft_.ClearContent();
    response_.clear();
    prebuilt_.clear();
    fixed_ = {};
    outcome_ = {};
}

Bytes SmtpMailer::ComposeMessage() const
{
    return ComposeMessage(std::time(nullptr));
}

Bytes SmtpMailer::ComposeMessage(std::time_t now) const
{
    return ComposeMessage(now, NewMessageId(draft_.GetSenderAddress(), now));
}

Bytes SmtpMailer::ComposeMessage(std::time_t now, std::string_view messageId) const
{
    return DataStreamText(mailagent::ComposeMessage(draft_, now, messageId));
}

MessageSource SmtpMailer::UnsignedStream() const
{
    if (!prebuilt_.empty()) {
        return PrebuiltMessageSource(prebuilt_);
    }
    if (!fixed_.block.empty()) {
        return ComposedSource(draft_, fixed_);
    }
    const std::time_t now = std::time(nullptr);
    return ComposedSource(draft_, FixHeader(draft_, ShapeOf(draft_), now, NewMessageId(draft_.GetSenderAddress(), now)));
}

Bytes SmtpMailer::UnsignedText() const
{
    MessageSource source = UnsignedStream();
    return ReadAll(source);
}

MessageSource SmtpMailer::MessageStream() const
{
    MessageSource source = UnsignedStream();
    // The signature covers the very text the channel frames.
    if (signing_) {
        SignSource(source, *signing_);
    }
    return source;
}

Bytes SmtpMailer::MessageText() const
{
    MessageSource source = MessageStream();
    return ReadAll(source);
}

}  // namespace mailagent
