#include "Judge.h"

#include <utility>

namespace mailagent {

namespace {

constexpr int kReadyForTls = 220;

}  // namespace

bool IsTransactionStage(Stage stage)
{
    return stage == Stage::MailFrom || stage == Stage::Data || stage == Stage::Message;
}

void NoteReply(DeliveryOutcome& outcome, Stage stage, const Reply& reply)
{
    outcome.stage = stage;
    outcome.origin = ReplyOrigin::Server;
    outcome.code = reply.code;
    outcome.enhanced = ReadEnhancedCode(reply.code, reply.text);
    outcome.text = reply.text;
    outcome.local = {};
}

void NoteFailure(DeliveryOutcome& outcome, Stage stage, LocalCause cause, std::string detail)
{
    outcome.stage = stage;
    outcome.origin = ReplyOrigin::Mailer;
    outcome.code = 0;
    outcome.enhanced.reset();
    outcome.text.clear();
    outcome.local = {cause, std::move(detail)};
}

bool Accepts(Stage stage, int code)
{
    switch (stage) {
    case Stage::Data:
        return ReplyClass(code) == kIntermediateClass;
    case Stage::StartTls:
        return code == kReadyForTls;
    default:
        return ReplyClass(code) == kPositiveClass;
    }
}

bool ClosesChannel(const DeliveryOutcome& outcome)
{
    return outcome.origin == ReplyOrigin::Server && outcome.code == kClosingChannel;
}

bool TurnedAwayAtConnect(const DeliveryOutcome& outcome)
{
    return outcome.stage == Stage::Greeting && outcome.origin == ReplyOrigin::Server &&
           ReplyClass(outcome.code) == kTransientClass;
}

bool LoginRefused(const DeliveryOutcome& outcome)
{
    // A refusal of the command itself (504 to "auth LOGIN", or to a token
    // mechanism) says nothing of the password or the token.
    constexpr int kMechanismRefused = 504;
    return outcome.origin == ReplyOrigin::Server && IsLoginStage(outcome.stage) &&
           outcome.stage != Stage::AuthLogin && ReplyClass(outcome.code) == kPermanentClass &&
           !(outcome.stage == Stage::AuthToken && outcome.code == kMechanismRefused);
}

bool LoginImpossible(const DeliveryOutcome& outcome)
{
    return outcome.origin == ReplyOrigin::Mailer && (outcome.local.cause == LocalCause::AuthNotOffered ||
                                                     outcome.local.cause == LocalCause::MechanismNotOffered);
}

void SettleOffered(DeliveryOutcome& outcome, const std::vector<std::size_t>& offered,
                   bool delivered, bool refused)
{
    for (const std::size_t i : offered) {
        RecipientOutcome& recipient = outcome.recipients[i];
        if (ReplyClass(recipient.code) == kPermanentClass) {
            recipient.fate = RecipientFate::Refused;
        } else if (delivered && ReplyClass(recipient.code) == kPositiveClass) {
            recipient.fate = RecipientFate::Accepted;
        } else if (refused && IsTransactionStage(outcome.stage) &&
                   outcome.origin == ReplyOrigin::Server &&
                   ReplyClass(outcome.code) == kPermanentClass &&
                   ReplyClass(recipient.code) != kTransientClass) {
            // The transaction's refusal is for those in it; one put off at
            // RCPT TO never was.
            recipient.fate = RecipientFate::Refused;
            recipient.code = outcome.code;
            recipient.text = outcome.text;
            recipient.enhanced = outcome.enhanced;
        }
    }
}

void SettleEndOfData(DeliveryOutcome& outcome, const std::vector<std::size_t>& offered,
                     const Reply* reply, LocalFailure broken)
{
    if (reply == nullptr) {
        NoteFailure(outcome, Stage::Message, broken.cause, std::move(broken.detail));
        SettleOffered(outcome, offered, false, false);
        return;
    }
    NoteReply(outcome, Stage::Message, *reply);
    const bool delivered = ReplyClass(reply->code) == kPositiveClass;
    SettleOffered(outcome, offered, delivered, !delivered);
}

}  // namespace mailagent
