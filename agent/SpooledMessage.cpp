#include "SpooledMessage.h"

#include "MessageDraft.h"
#include "MessageId.h"

namespace mailagent {

namespace {

// In the order the delivery attempt fills its mailer, so that the header
// names the same recipients in the same order.
MessageDraft HeaderDraft(const QueuedMessage& message, const std::string& sender)
{
    MessageDraft draft;
    draft.SetSender(sender);
    draft.AddRecipient(message.to, kTo);
    for (const std::string& cc : message.cc)
        draft.AddRecipient(cc, kCc);
    for (const std::string& bcc : message.bcc)
        draft.AddRecipient(bcc, kBcc);
    draft.SetSubject(message.subject);
    draft.SetBody(message.body);
    return draft;
}

}  // namespace

FixedHeader FixHeaderOf(const QueuedMessage& message, const std::string& sender, std::time_t now)
{
    const MessageDraft draft = HeaderDraft(message, sender);
    const BodyShape shape = message.attachments.empty() ? ShapeOf(draft) : BodyShape::Multipart;
    return FixHeader(draft, shape, now, NewMessageId(draft.GetSenderAddress(), now));
}

void FixHeaderOnce(SpooledMessage& message, const std::string& sender, std::time_t now)
{
    if (message.prebuilt.empty() && message.header.block.empty())
        message.header = FixHeaderOf(message, sender, now);
}

}  // namespace mailagent
