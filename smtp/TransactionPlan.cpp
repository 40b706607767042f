#include "TransactionPlan.h"

#include <optional>
#include <utility>

#include "DomainName.h"
#include "SmtpReply.h"

namespace mailagent {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kSizeParameter = " SIZE=";
constexpr std::string_view kEightBitParameter = " BODY=8BITMIME";
constexpr std::string_view kUtf8Parameter = " SMTPUTF8";

// RFC 1870 6 and RFC 6531 3.7.4.2 / 3.7.5 and RFC 3463.
constexpr int kTooLargeCode = 552;
constexpr int kAddressRefusedCode = 553;
constexpr int kTransactionRefusedCode = 554;

struct AddressParts {
    std::string_view local;
    std::string_view domain;  // empty without an @
};

AddressParts SplitAddress(std::string_view address)
{
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {address, {}};
    return {address.substr(0, at), address.substr(at + 1)};
}

bool NeedsUtf8(std::string_view address)
{
    return HasEightBitByte(address);
}

// The address for a server without SMTPUTF8: its domain by its A-labels.
// Fails for a non-ASCII local part or a domain IDNA2008 refuses.
std::optional<std::string> AsciiForm(std::string_view address, LocalFailure& failure)
{
    const AddressParts parts = SplitAddress(address);
    if (HasEightBitByte(parts.local)) {
        failure = {LocalCause::Utf8AddressNotOffered, Printable(address)};
        return std::nullopt;
    }
    const std::optional<std::string> domain = LookupForm(parts.domain);
    if (!domain) {
        failure = {LocalCause::DomainNotConvertible, Printable(address)};
        return std::nullopt;
    }
    return parts.domain.empty() ? std::string(address) : std::string(parts.local) + "@" + *domain;
}

bool AnyNeedsUtf8(const MessageForPlan& message, std::string_view reversePath,
                  const std::vector<RecipientOutcome>& recipients, const std::vector<std::size_t>& offered)
{
    if (message.eightBit.header || NeedsUtf8(reversePath)) return true;
    for (const std::size_t i : offered) {
        if (NeedsUtf8(recipients[i].address)) return true;
    }
    return false;
}

std::string SizeText(std::uint64_t size, std::uint64_t limit)
{
    return "the message is " + std::to_string(size) + " bytes, the server takes at most " +
           std::to_string(limit);
}

// Whether this server can take the message, in its 7-bit form if need be.
bool ChooseText(const MessageForPlan& message, const Capabilities& offers, TransactionPlan& plan)
{
    if (!message.eightBit.body || offers.Offers(Extension::EightBitMime)) return true;
    plan.sevenBitText = DowngradeToSevenBit(message.text);
    if (!plan.sevenBitText) {
        plan.refusal = {LocalCause::EightBitNotConvertible, {}};
        return false;
    }
    return true;
}

void AddEnvelope(const std::vector<RecipientOutcome>& recipients, const std::vector<std::size_t>& offered,
                 bool utf8, TransactionPlan& plan)
{
    for (const std::size_t i : offered) {
        const std::string& address = recipients[i].address;
        if (utf8 || !NeedsUtf8(address)) {
            plan.offered.push_back(i);
            plan.forwardPaths.push_back(address);
            continue;
        }
        LocalFailure failure;
        if (std::optional<std::string> ascii = AsciiForm(address, failure)) {
            plan.offered.push_back(i);
            plan.forwardPaths.push_back(std::move(*ascii));
        } else {
            plan.refused.push_back({i, std::move(failure)});
        }
    }
}

// The original recipient is the address as the sender named it, before any
// conversion of its domain.
void AddDsnRequest(const DsnRequest& dsn, const std::vector<RecipientOutcome>& recipients, TransactionPlan& plan)
{
    plan.mailParameters += DsnMailParameters(dsn);
    for (const std::size_t i : plan.offered) {
        plan.recipientParameters.push_back(DsnRecipientParameters(dsn, recipients[i].address));
    }
}

}  // namespace

MessageForPlan ReadMessageForPlan(Bytes text, bool prebuilt)
{
    MessageForPlan message;
    message.size = DeclaredSize(text);
    if (prebuilt) {
        message.eightBit = FindEightBit(text);
    }
    if (message.eightBit.body) {
        message.text = std::move(text);
    }
    return message;
}

std::size_t DeclaredSize(std::string_view text)
{
    // The stream ends the last line when the text does not (DataStream.h).
    return text.size() + (text.empty() || text.ends_with(kCrLf) ? 0 : kCrLf.size());
}

int RefusalCode(LocalCause cause)
{
    switch (cause) {
    case LocalCause::MessageTooLarge:
        return kTooLargeCode;
    case LocalCause::Utf8AddressNotOffered:
    case LocalCause::DomainNotConvertible:
        return kAddressRefusedCode;
    default:
        return kTransactionRefusedCode;
    }
}

TransactionPlan PlanTransaction(const MessageForPlan& message, std::string_view reversePath,
                                const std::vector<RecipientOutcome>& recipients,
                                const std::vector<std::size_t>& offered, const Capabilities& offers,
                                const std::optional<DsnRequest>& dsn)
{
    TransactionPlan plan;
    const bool utf8 = offers.Offers(Extension::SmtpUtf8) && AnyNeedsUtf8(message, reversePath, recipients, offered);
    if (!utf8 && message.eightBit.header) {
        plan.refusal = {LocalCause::Utf8HeaderNotOffered, {}};
        return plan;
    }
    plan.reversePath = std::string(reversePath);
    if (!utf8 && NeedsUtf8(reversePath)) {
        std::optional<std::string> ascii = AsciiForm(reversePath, plan.refusal);
        if (!ascii) return plan;
        plan.reversePath = std::move(*ascii);
    }
    if (!ChooseText(message, offers, plan)) return plan;
    const std::uint64_t size = plan.sevenBitText ? DeclaredSize(*plan.sevenBitText) : message.size;
    if (const std::optional<std::uint64_t> limit = offers.SizeLimit(); limit && size > *limit) {
        plan.refusal = {LocalCause::MessageTooLarge, SizeText(size, *limit)};
        return plan;
    }
    AddEnvelope(recipients, offered, utf8, plan);
    if (offers.Offers(Extension::Size)) plan.mailParameters += std::string(kSizeParameter) + std::to_string(size);
    if (message.eightBit.body && offers.Offers(Extension::EightBitMime)) plan.mailParameters += kEightBitParameter;
    if (utf8) plan.mailParameters += kUtf8Parameter;
    if (dsn && offers.Offers(Extension::Dsn)) AddDsnRequest(*dsn, recipients, plan);
    return plan;
}

}  // namespace mailagent
