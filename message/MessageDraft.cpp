#include "MessageDraft.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "Address.h"

namespace mailagent {

namespace {

constexpr std::int16_t kLowestKind = kTo;
constexpr std::int16_t kHighestKind = kBcc;

}  // namespace

bool MessageDraft::SetSender(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    std::tie(senderName_, senderAddress_) = ParseAddress(WithoutControlBytes(text));
    return true;
}

void MessageDraft::ClearSender()
{
    senderName_.clear();
    senderAddress_.clear();
}

bool MessageDraft::AddRecipient(const std::string& text, std::int16_t kind)
{
    if (recipients_.size() >= kMaxRecipients || text.empty()) {
        return false;
    }
    auto [displayName, address] = ParseAddress(WithoutControlBytes(text));
    if (kind < kLowestKind || kind > kHighestKind) {
        kind = kBcc;
    }
    recipients_.push_back({std::move(displayName), std::move(address), kind});
    return true;
}

bool MessageDraft::RemoveRecipient(const std::string& address)
{
    const auto found = std::find_if(recipients_.begin(), recipients_.end(),
                                    [&](const Recipient& recipient) { return recipient.address == address; });
    if (address.empty() || found == recipients_.end()) {
        return false;
    }
    recipients_.erase(found);
    return true;
}

void MessageDraft::ClearRecipients()
{
    recipients_.clear();
}

void MessageDraft::OfferOnly(const std::vector<std::string>& addresses)
{
    for (Recipient& recipient : recipients_) {
        recipient.inEnvelope =
            std::find(addresses.begin(), addresses.end(), recipient.address) != addresses.end();
    }
}

bool MessageDraft::SetSubject(const std::string& subject)
{
    if (subject.empty()) {
        return false;
    }
    subject_ = WithoutControlBytes(subject);
    return true;
}

bool MessageDraft::SetBody(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    PreparedText prepared = PrepareBodyText(text);
    body_ = std::move(prepared.wire);
    bodyCharset_ = prepared.charset;
    bodyEncoding_ = prepared.encoding;
    return true;
}

void MessageDraft::ClearContent()
{
    recipients_.clear();
    attachments_.clear();
    body_.clear();
    bodyCharset_ = Charset::Ascii;
    bodyEncoding_ = TransferEncoding::SevenBit;
    htmlBody_.clear();
    htmlCharset_ = Charset::Ascii;
}

}  // namespace mailagent
