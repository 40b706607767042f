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

SpoolVerdict PrebuiltHeaderRefusal(const PrebuiltVerdict& verdict)
{
    const SpoolRefusal refusal =
        verdict.fault == PrebuiltFault::LineTooLong ? SpoolRefusal::LineTooLong : SpoolRefusal::MalformedHeader;
    return {refusal, DescribePrebuiltVerdict(verdict)};
}

SpoolVerdict MailTransportAgent::AcceptPrebuiltMessage(QueuedMessage& copy)
{
    const PrebuiltVerdict verdict = CheckPrebuiltMessage(copy.prebuilt);
    if (verdict.fault != PrebuiltFault::None)
        return PrebuiltHeaderRefusal(verdict);
    std::string completed;
    if (!CompleteHeader(copy.sender, copy.prebuilt, completed))
        return {SpoolRefusal::NoFromAddress, kNoFromAddressReason};
    copy.prebuilt = std::move(completed);
    return {};
}

SpoolVerdict MailTransportAgent::ReadyForStore(const QueuedMessage& message, ReadyMessage& ready)
{
    for (SpoolVerdict verdict : {JudgeEnvelope(message, !message.prebuilt.empty()), JudgeText(message)}) {
        if (verdict.refusal != SpoolRefusal::None)
            return verdict;
    }
    ready.message = &message;
    if (message.prebuilt.empty()) {
        ready.header = FixComposedHeader(message);
        return {};
    }
    ready.completed = std::make_unique<QueuedMessage>();
    ready.completed->CopyFrom(message);
    ready.message = ready.completed.get();
    return AcceptPrebuiltMessage(*ready.completed);
}

FixedHeader MailTransportAgent::FixComposedHeader(const QueuedMessage& message)
{
    const std::string sender = message.sender.empty() ? settings_.Get().sender : message.sender;
    return FixHeaderOf(message, sender, clock_.Now());
}

}  // namespace mailagent
