// The agent's side of a prebuilt message: refused at once when it cannot be
// sent, completed once so that every attempt sends the same Date and
// Message-ID.
#include "AgentLogTexts.h"
#include "MailTransportAgent.h"
#include "PrebuiltMessage.h"

namespace mailagent {

bool MailTransportAgent::AcceptPrebuiltMessage(QueuedMessage& copy)
{
    const PrebuiltVerdict verdict = CheckPrebuiltMessage(copy.prebuilt);
    if (verdict.fault != PrebuiltFault::None) {
        LogText(Status_Error, PrebuiltRefusedText(DescribePrebuiltVerdict(verdict)));
        return false;
    }
    std::string sender = copy.sender;
    if (sender.empty()) {
        std::lock_guard lock(mutex_);
        sender = settings_.sender;
    }
    copy.prebuilt = CompletePrebuiltHeader(copy.prebuilt, HeaderLinesFor(clock_.Now(), sender));
    return true;
}

}  // namespace mailagent
