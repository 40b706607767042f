// The agent's side of a prebuilt message: refused at once when it cannot be
// sent, completed once so that every attempt sends the same Date and
// Message-ID.
#include "AgentLogTexts.h"
#include "MailTransportAgent.h"
#include "PrebuiltMessage.h"
#include "SmtpMailer.h"

namespace mailagent {

static_assert(kNullSender == kNullReversePath, "the host's null sender is the mailer's null reverse-path");

namespace {

constexpr std::string_view kFromName = "From";

}  // namespace

bool MailTransportAgent::AcceptPrebuiltMessage(QueuedMessage& copy)
{
    const PrebuiltVerdict verdict = CheckPrebuiltMessage(copy.prebuilt);
    if (verdict.fault != PrebuiltFault::None) {
        LogText(Status_Error, MessageRefusedText(DescribePrebuiltVerdict(verdict)));
        return false;
    }
    // A null envelope names no one for an added From field; "Send Mail From"
    // does, while the envelope stays null.
    std::string sender = copy.sender;
    if (sender.empty() || EnvelopeSenderOf(sender) == EnvelopeSender::Null) {
        std::lock_guard lock(settingsMutex_);
        sender = settings_.sender;
    }
    const AddedHeaderLines added = HeaderLinesFor(clock_.Now(), sender);
    if (added.from.empty() && !PrebuiltHasField(copy.prebuilt, kFromName)) {
        LogText(Status_Error, MessageRefusedText(kNoFromAddressReason));
        return false;
    }
    copy.prebuilt = CompletePrebuiltHeader(copy.prebuilt, added);
    return true;
}

}  // namespace mailagent
