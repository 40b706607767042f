#include "TransactionEngine.h"

#include <utility>

#include "Judge.h"

namespace mailagent {

namespace {

constexpr std::string_view kDataCommand = "DATA\r\n";

std::string WithoutLineBreaks(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n') {
            clean.push_back(c);
        }
    }
    return clean;
}

constexpr Stage StageOf(EnvelopeState state)
{
    return kEnvelopeStates[static_cast<std::size_t>(state)].stage;
}

}  // namespace

std::string MailFromCommand(std::string_view address, std::string_view parameters)
{
    return "MAIL FROM:<" + WithoutLineBreaks(address) + ">" + WithoutLineBreaks(parameters) + "\r\n";
}

std::string RcptToCommand(std::string_view address, std::string_view parameters)
{
    return "RCPT TO:<" + WithoutLineBreaks(address) + ">" + WithoutLineBreaks(parameters) + "\r\n";
}

TransactionEngine::TransactionEngine(DeliveryOutcome& outcome, std::vector<std::size_t> offered,
                                     EnvelopeText envelope, const Capabilities& offers)
    : outcome_(outcome),
      offered_(std::move(offered)),
      envelope_(std::move(envelope)),
      pipelining_(offers.Offers(Extension::Pipelining))
{
}

std::string TransactionEngine::EnterState(EnvelopeState state, std::size_t recipient)
{
    awaited_.push_back({state, recipient});
    switch (state) {
    case EnvelopeState::MailFrom:
        return MailFromCommand(envelope_.reversePath, envelope_.mailParameters);
    case EnvelopeState::RcptTo:
        return RcptToCommand(envelope_.forwardPaths.empty() ? outcome_.recipients[offered_[recipient]].address
                                                            : envelope_.forwardPaths[recipient],
                             envelope_.recipientParameters.empty() ? std::string_view()
                                                                   : envelope_.recipientParameters[recipient]);
    case EnvelopeState::Data:
        return std::string(kDataCommand);
    case EnvelopeState::Done:
        break;
    }
    awaited_.pop_back();
    return {};
}

std::string TransactionEngine::Window()
{
    if (!pipelining_) {
        return EnterState(next_, nextRecipient_);
    }
    std::string window = EnterState(EnvelopeState::MailFrom, 0);
    for (std::size_t i = 0; i < offered_.size(); ++i) {
        window += EnterState(EnvelopeState::RcptTo, i);
    }
    window += EnterState(EnvelopeState::Data, 0);
    groupSent_ = true;
    next_ = EnvelopeState::Done;
    return window;
}

Stage TransactionEngine::WindowStage() const
{
    return pipelining_ ? Stage::MailFrom : StageOf(next_);
}

Stage TransactionEngine::AwaitedStage() const
{
    return awaited_.empty() ? StageOf(EnvelopeState::Done) : StageOf(awaited_.front().state);
}

void TransactionEngine::Record(const Awaited& awaited, const Reply& reply)
{
    switch (awaited.state) {
    case EnvelopeState::MailFrom:
        senderAnswered_ = true;
        mailFrom_ = reply;
        if (!pipelining_) {
            NoteReply(outcome_, Stage::MailFrom, reply);
        }
        break;
    case EnvelopeState::RcptTo:
        if (ReplyClass(mailFrom_.code) == kPositiveClass) {
            RecipientOutcome& recipient = outcome_.recipients[offered_[awaited.recipient]];
            recipient.code = reply.code;
            recipient.text = reply.text;
            recipient.enhanced = ReadEnhancedCode(reply.code, reply.text);
            NoteReply(outcome_, Stage::RcptTo, reply);
            const bool accepted = ReplyClass(reply.code) == kPositiveClass;
            recipient.dsnAccepted = accepted && !envelope_.recipientParameters.empty();
            accepted_ += accepted ? 1 : 0;
        }
        break;
    case EnvelopeState::Data:
        dataAnswered_ = true;
        data_ = reply;
        dataOpen_ = Accepts(Stage::Data, reply.code);
        break;
    case EnvelopeState::Done:
        break;
    }
}

EnvelopeStep TransactionEngine::HandleReply(const Reply& reply)
{
    if (awaited_.empty()) {
        return EnvelopeStep::Closed;
    }
    const Awaited awaited = awaited_.front();
    awaited_.pop_front();
    Record(awaited, reply);
    if (reply.code == kClosingChannel) {
        NoteReply(outcome_, StageOf(awaited.state), reply);
        verdict_ = EnvelopeVerdict::NoVerdict;
        return EnvelopeStep::Closed;
    }
    return awaited_.empty() ? Advance() : EnvelopeStep::Read;
}

// The window is answered: in lock-step the next command follows unless the
// replies so far already decide.
EnvelopeStep TransactionEngine::Advance()
{
    if (senderAnswered_ && ReplyClass(mailFrom_.code) != kPositiveClass) {
        return Decide();
    }
    switch (next_) {
    case EnvelopeState::MailFrom:
        next_ = offered_.empty() ? EnvelopeState::Data : EnvelopeState::RcptTo;
        return next_ == EnvelopeState::Data ? Decide() : EnvelopeStep::Send;
    case EnvelopeState::RcptTo:
        if (++nextRecipient_ < offered_.size()) {
            return EnvelopeStep::Send;
        }
        next_ = EnvelopeState::Data;
        // No DATA for nobody (RFC 5321 3.3).
        return accepted_ == 0 ? Decide() : EnvelopeStep::Send;
    case EnvelopeState::Data:
        next_ = EnvelopeState::Done;
        return Decide();
    case EnvelopeState::Done:
        break;
    }
    return Decide();
}

EnvelopeStep TransactionEngine::Decide()
{
    if (ReplyClass(mailFrom_.code) != kPositiveClass) {
        NoteReply(outcome_, Stage::MailFrom, mailFrom_);
        verdict_ = EnvelopeVerdict::Refused;
        return EnvelopeStep::Leave;
    }
    // Each refusal is its recipient's own.
    if (accepted_ == 0) {
        verdict_ = EnvelopeVerdict::NoVerdict;
        return EnvelopeStep::Leave;
    }
    NoteReply(outcome_, Stage::Data, data_);
    if (!dataOpen_) {
        verdict_ = EnvelopeVerdict::Refused;
        return EnvelopeStep::Leave;
    }
    return EnvelopeStep::SendMessage;
}

}  // namespace mailagent
