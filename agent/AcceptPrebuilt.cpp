// What Spool decides once, so that every attempt sends the same Date and
// Message-ID: a prebuilt message is refused at once when it cannot be sent
// and completed; a composed one gets its header block.
#include "AgentLogTexts.h"
#include "BlindFields.h"
#include "MailTransportAgent.h"
#include "PrebuiltMessage.h"
#include "SmtpMailer.h"

namespace mailagent {

static_assert(kNullSender == kNullReversePath, "the host's null sender is the mailer's null reverse-path");

namespace {

constexpr std::string_view kFromName = "From";

}  // namespace

bool MailTransportAgent::CompleteHeader(const std::string& senderText, std::string_view text, std::string& completed)
{
    // A null envelope names no one for an added From field; "Send Mail From"
    // does, while the envelope stays null.
    std::string sender = senderText;
    if (sender.empty() || EnvelopeSenderOf(sender) == EnvelopeSender::Null)
        sender = settings_.Get().sender;
    const AddedHeaderLines added = HeaderLinesFor(clock_.Now(), sender);
    if (added.from.empty() && !PrebuiltHasField(text, kFromName))
        return false;
    // The completion drops Bcc; Resent-Bcc goes too, and the text is copied
    // for it only when there is one.
    completed = HasBlindField(text) ? CompletePrebuiltHeader(WithoutBlindFields(text), added)
                                    : CompletePrebuiltHeader(text, added);
    return true;
}

bool MailTransportAgent::AcceptPrebuiltMessage(QueuedMessage& copy)
{
    const PrebuiltVerdict verdict = CheckPrebuiltMessage(copy.prebuilt);
    if (verdict.fault != PrebuiltFault::None) {
        LogText(Status_Error, MessageRefusedText(DescribePrebuiltVerdict(verdict)));
        return false;
    }
    std::string completed;
    if (!CompleteHeader(copy.sender, copy.prebuilt, completed)) {
        LogText(Status_Error, MessageRefusedText(kNoFromAddressReason));
        return false;
    }
    copy.prebuilt = std::move(completed);
    return true;
}

FixedHeader MailTransportAgent::FixComposedHeader(const QueuedMessage& message)
{
    const std::string sender = message.sender.empty() ? settings_.Get().sender : message.sender;
    return FixHeaderOf(message, sender, clock_.Now());
}

}  // namespace mailagent
