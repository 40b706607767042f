// Send: the recipients by group, each group with one server after another,
// on a kept connection or its own; the transaction and the message text.
#include "SmtpSession.h"

#include <algorithm>
#include <utility>

#include "DataStream.h"
#include "DkimSigner.h"
#include "EightBitDowngrade.h"

namespace mailagent {

namespace {

constexpr std::string_view kClosingAfterHeldCause =
    "the server closed the channel after the previous message";

constexpr std::string_view kResetCommand = "RSET\r\n";

}  // namespace

SmtpSession::SmtpSession(SmtpMailer& mailer, std::stop_token cancel, KeptSession* kept)
    : mailer_(mailer), cancel_(std::move(cancel)), kept_(kept), outcome_(mailer.outcome_)
{
}

bool SmtpSession::PassesTestsBeforeNetwork()
{
    const bool anyRecipient =
        std::any_of(mailer_.GetRecipients().begin(), mailer_.GetRecipients().end(),
                    [](const Recipient& recipient) { return recipient.inEnvelope; });
    if (!anyRecipient) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoRecipient);
    } else if (!HasSenderForMessage()) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoSender);
    } else if (mailer_.relayOrNameServer_.empty()) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoServer);
    } else {
        return true;
    }
    return false;
}

// A null envelope leaves a composed message without a From address; a
// prebuilt one brings its own From field.
bool SmtpSession::HasSenderForMessage() const
{
    switch (mailer_.envelopeSender_) {
    case EnvelopeSender::Mailbox:
        return true;
    case EnvelopeSender::Null:
        return !mailer_.prebuilt_.empty();
    case EnvelopeSender::None:
        break;
    }
    return false;
}

// What goes between the brackets of MAIL FROM: nothing for the null sender.
std::string_view SmtpSession::ReversePath() const
{
    return mailer_.envelopeSender_ == EnvelopeSender::Null ? std::string_view() : mailer_.GetSenderAddress();
}

void SmtpSession::Send()
{
    outcome_ = {};
    mailer_.response_.clear();
    for (const Recipient& recipient : mailer_.GetRecipients()) {
        if (recipient.inEnvelope) {
            outcome_.recipients.push_back({recipient.address, RecipientFate::Pending, 0, {}, {}});
        }
    }
    if (PassesTestsBeforeNetwork() && PrepareMessage()) {
        TcpConnection connection(cancel_);
        const std::vector<RecipientGroup> groups =
            GroupRecipients(outcome_.recipients, mailer_.useMxLookup_);
        singleGroup_ = groups.size() == 1;
        for (const RecipientGroup& group : groups) {
            if (messageChanged_) {
                break;
            }
            SendGroup(group, connection);
        }
        outcome_.stage = ending_.stage;
        outcome_.origin = ending_.origin;
        outcome_.code = ending_.code;
        outcome_.enhanced = ending_.enhanced;
        outcome_.text = std::move(ending_.text);
        outcome_.local = std::move(ending_.local);
    }
    SetResponse();
}

void SmtpSession::SetResponse()
{
    mailer_.response_ = ResponseText(outcome_);
}

void SmtpSession::SendGroup(const RecipientGroup& group, TcpConnection& connection)
{
    DialogueEnd last = DialogueEnd::NoVerdict;
    std::vector<Endpoint> candidates = EndpointsFor(Route(), group, outcome_, cancel_.Token());
    while (!candidates.empty()) {
        const std::vector<std::size_t> offered = StillPending(outcome_, group.members);
        if (offered.empty()) {
            break;
        }
        last = TryServer(connection, candidates, offered);
        if (last == DialogueEnd::NoSocket || messageChanged_) {
            break;
        }
        Settle(offered, last);
        // An acceptance is the answer for this group; the next exchanger
        // gets only the recipients a failure left pending.
        if (last == DialogueEnd::Delivered || last == DialogueEnd::Held) {
            break;
        }
    }
    NoteGroupEnding(group.members, last);
}

// A group that left a recipient pending explains the retry: after a
// delivery to the others, by that recipient's own reply.
void SmtpSession::NoteGroupEnding(const std::vector<std::size_t>& members, DialogueEnd last)
{
    const std::vector<std::size_t> pending = StillPending(outcome_, members);
    if (pending.empty()) {
        if (!endingLeftPending_) {
            ending_ = outcome_;
        }
        return;
    }
    ending_ = outcome_;
    endingLeftPending_ = true;
    const RecipientOutcome& first = outcome_.recipients[pending.front()];
    if (last == DialogueEnd::Delivered && first.code != 0) {
        NoteReply(ending_, Stage::RcptTo, Reply{first.code, first.text});
    }
}

// Each recipient offered gets the fate this dialogue gave it.
void SmtpSession::Settle(const std::vector<std::size_t>& offered, DialogueEnd end)
{
    SettleOffered(outcome_, offered, end == DialogueEnd::Delivered, end == DialogueEnd::Refused);
}

SmtpSession::DialogueEnd SmtpSession::TryServer(TcpConnection& own,
                                                std::vector<Endpoint>& candidates,
                                                const std::vector<std::size_t>& offered)
{
    if (kept_ != nullptr) {
        return TryKept(candidates, offered);
    }
    Endpoint reached;
    const DialogueEnd end = Dialogue(own, candidates, offered, reached);
    own.Close();
    return end;
}

// A kept connection to this server skips the greeting and the login. A
// server may close one between messages at any time: a break before the
// message text went out is not held against the message, and the server is
// tried once more at once on a fresh connection. After the message text a
// second copy could follow, so that break stands as it would without reuse.
SmtpSession::DialogueEnd SmtpSession::TryKept(std::vector<Endpoint>& candidates,
                                              const std::vector<std::size_t>& offered)
{
    onKept_ = true;
    const auto served = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const Endpoint& candidate) { return kept_->Serves(PeerFor(candidate)); });
    if (served != candidates.end()) {
        const Endpoint endpoint = *served;
        candidates.erase(served);
        for (const std::size_t i : offered) {
            outcome_.recipients[i].code = 0;
            outcome_.recipients[i].text.clear();
            outcome_.recipients[i].enhanced.reset();
        }
        reusable_ = false;
        connectionBroke_ = false;
        capabilities_ = kept_->Offers();
        SmtpChannel channel(kept_->Connection(), mailer_.trace_);
        const DialogueEnd end = Transaction(channel, offered);
        const bool retry = (connectionBroke_ || ClosesChannel(outcome_)) &&
                           outcome_.stage != Stage::Message;
        if (reusable_ && kept_->CountTransaction()) {
            return end;
        }
        if (reusable_) {
            kept_->Close();
            return end;
        }
        kept_->Drop();
        if (!retry) {
            return end;
        }
        candidates.insert(candidates.begin(), endpoint);
    }
    // Another server's connection, or one that has had its share.
    kept_->Close();
    reusable_ = false;
    Endpoint reached;
    const DialogueEnd end = Dialogue(kept_->Connection(), candidates, offered, reached);
    if (reusable_) {
        kept_->Opened(PeerFor(reached), capabilities_);
        if (kept_->CountTransaction()) {
            return end;
        }
        kept_->Close();
        return end;
    }
    kept_->Drop();
    return end;
}

RouteSettings SmtpSession::Route() const
{
    return RouteSettings{mailer_.relayOrNameServer_, mailer_.GetPortHostOrder(), mailer_.useMxLookup_};
}

SessionPeer SmtpSession::PeerFor(const Endpoint& endpoint) const
{
    SessionPeer peer;
    peer.endpoint = endpoint;
    peer.serverName = mailer_.useMxLookup_ ? std::string() : mailer_.relayOrNameServer_;
    if (mailer_.useAuth_ && !mailer_.useMxLookup_) {
        peer.userName = mailer_.userName_;
        peer.password = mailer_.password_;
    }
    return peer;
}

SmtpSession::DialogueEnd SmtpSession::Dialogue(TcpConnection& connection,
                                               std::vector<Endpoint>& candidates,
                                               const std::vector<std::size_t>& offered,
                                               Endpoint& endpoint)
{
    for (const std::size_t i : offered) {
        outcome_.recipients[i].code = 0;
        outcome_.recipients[i].text.clear();
        outcome_.recipients[i].enhanced.reset();
    }
    connectionBroke_ = false;
    capabilities_ = {};
    if (!Connect(connection, candidates, endpoint)) {
        return noSocket_ ? DialogueEnd::NoSocket : DialogueEnd::NoVerdict;
    }
    SmtpChannel channel(connection, mailer_.trace_);
    if (UsesImplicitTls(mailer_.GetPortHostOrder()) && !Handshake(channel)) {
        return DialogueEnd::NoVerdict;
    }
    if (!Greet(channel, endpoint)) {
        return outcome_.origin == ReplyOrigin::Mailer ? DialogueEnd::NoVerdict : DialogueEnd::Refused;
    }
    return Transaction(channel, offered);
}

// The envelope through the engine, a window at a time, then the message
// text or the way out without it.
SmtpSession::DialogueEnd SmtpSession::Transaction(SmtpChannel& channel,
                                                  const std::vector<std::size_t>& offered)
{
    TransactionPlan plan = Plan(offered);
    if (plan.refusal.cause != LocalCause::None) {
        return RefuseHere(channel, offered, plan.refusal);
    }
    if (plan.offered.empty()) {
        return RefuseHere(channel, offered, plan.refused.front().failure);
    }
    if (!source_.FilesUnchanged()) {
        return MessageChanged(channel, Stage::MailFrom);
    }
    sevenBitText_ = std::move(plan.sevenBitText);
    TransactionEngine engine(outcome_, plan.offered,
                             {std::move(plan.reversePath), std::move(plan.mailParameters), std::move(plan.forwardPaths),
                              std::move(plan.recipientParameters)},
                             capabilities_);
    // The previous message's end of data leads the group (RFC 2920 3.1).
    bool endsHeld = engine.Pipelined() && onKept_ && kept_->HoldsEnd();
    for (EnvelopeStep step = EnvelopeStep::Send;;) {
        switch (step) {
        case EnvelopeStep::Send: {
            const Stage stage = engine.WindowStage();
            std::string window = engine.Window();
            if (endsHeld) {
                window.insert(0, kEndOfDataLine);
            }
            if (!channel.SendCommand(stage, window)) {
                return Broke(stage, LocalCause::SendBroke, channel.Cause());
            }
            if (endsHeld && !ReadHeldEndReply(channel)) {
                return DialogueEnd::NoVerdict;
            }
            endsHeld = false;
            step = EnvelopeStep::Read;
            break;
        }
        case EnvelopeStep::Read: {
            const Stage stage = engine.AwaitedStage();
            Reply reply;
            if (!channel.ReadReply(stage, reply)) {
                return Broke(stage, LocalCause::ReceiveBroke, channel.Cause());
            }
            step = engine.HandleReply(reply);
            break;
        }
        case EnvelopeStep::Closed:
            return DialogueEnd::NoVerdict;
        case EnvelopeStep::SendMessage:
        case EnvelopeStep::Leave:
            return EndEnvelope(channel, engine, step, offered);
        }
    }
}

// The text is sized (and signed) before any server is tried; one whose
// attachment already changed goes to none.
bool SmtpSession::PrepareMessage()
{
    source_ = mailer_.MessageStream();
    if (source_.Problem().fault != SourceFault::None || !source_.FilesUnchanged()) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::AttachmentChanged, ProblemText(source_.Problem()));
        return false;
    }
    const std::string& prebuilt = mailer_.prebuilt_;
    if (!prebuilt.empty() && HasEightBitByte(prebuilt)) {
        message_ = ReadMessageForPlan(ReadAll(source_), true);
    } else {
        message_.size = source_.Size();
    }
    return true;
}

TransactionPlan SmtpSession::Plan(const std::vector<std::size_t>& offered)
{
    TransactionPlan plan = PlanTransaction(message_, ReversePath(), outcome_.recipients, offered, capabilities_,
                                           mailer_.dsn_);
    // A signature covers the body as it goes: the 7-bit form is signed anew.
    if (plan.sevenBitText && mailer_.signing_) {
        if (const std::optional<Bytes> sevenBit = DowngradeToSevenBit(mailer_.UnsignedText())) {
            plan.sevenBitText = SignedMessage(*sevenBit, *mailer_.signing_);
        }
    }
    for (const LocalRefusal& refused : plan.refused) {
        DeliveryOutcome alone;
        NoteFailure(alone, Stage::RcptTo, refused.failure.cause, refused.failure.detail);
        RecipientOutcome& recipient = outcome_.recipients[refused.recipient];
        recipient.code = RefusalCode(refused.failure.cause);
        recipient.text = OutcomeText(alone);
    }
    return plan;
}

// Every recipient offered is refused for good with the refusal's text; no
// transaction began, so a kept connection stays fit for the next message.
SmtpSession::DialogueEnd SmtpSession::RefuseHere(SmtpChannel& channel, const std::vector<std::size_t>& offered,
                                                 const LocalFailure& refusal)
{
    NoteFailure(outcome_, Stage::MailFrom, refusal.cause, refusal.detail);
    const std::string text = OutcomeText(outcome_);
    for (const std::size_t i : offered) {
        RecipientOutcome& recipient = outcome_.recipients[i];
        if (recipient.code == 0) {
            recipient.code = RefusalCode(refusal.cause);
            recipient.text = text;
        }
    }
    if (onKept_) {
        reusable_ = true;
    } else {
        channel.Quit(true);
    }
    return DialogueEnd::Refused;
}

SmtpSession::DialogueEnd SmtpSession::EndEnvelope(SmtpChannel& channel,
                                                  const TransactionEngine& engine,
                                                  EnvelopeStep step,
                                                  const std::vector<std::size_t>& offered)
{
    // More replies than commands: some reply above answered another one.
    if (engine.WindowWasGroup() && channel.OutOfStep()) {
        return Broke(Stage::Data, LocalCause::ReceiveBroke, channel.Cause());
    }
    if (step == EnvelopeStep::SendMessage) {
        return SendMessageText(channel, offered);
    }
    LeaveGroupUnsent(channel, engine.DataOpen());
    return engine.Verdict() == EnvelopeVerdict::Refused ? DialogueEnd::Refused
                                                        : DialogueEnd::NoVerdict;
}

SmtpSession::DialogueEnd SmtpSession::Broke(Stage stage, LocalCause cause, std::string detail)
{
    NoteFailure(outcome_, stage, cause, std::move(detail));
    connectionBroke_ = true;
    return DialogueEnd::NoVerdict;
}

// A server that opened DATA for a transaction without a sender or a
// recipient gets a lone end of data (RFC 2920 3.1) and nothing of the
// message; its reply to that settles nobody.
void SmtpSession::LeaveGroupUnsent(SmtpChannel& channel, bool dataOpen)
{
    if (dataOpen) {
        Reply reply;
        if (!channel.SendCommand(Stage::Message, kEndOfDataLine) ||
            !channel.ReadReply(Stage::Message, reply)) {
            connectionBroke_ = true;
            return;
        }
        if (reply.code == kClosingChannel) {
            return;
        }
    }
    LeaveAfterRefusal(channel);
}

// The previous message's end of data went first: its reply comes first.
bool SmtpSession::ReadHeldEndReply(SmtpChannel& channel)
{
    Reply reply;
    if (channel.ReadReply(Stage::Message, reply)) {
        kept_->SettleHeld(&reply, {});
        if (reply.code != kClosingChannel) {
            return true;
        }
        // What follows the 421 answers nothing: this message goes afresh.
        NoteFailure(outcome_, Stage::MailFrom, LocalCause::ReceiveBroke,
                    std::string(kClosingAfterHeldCause));
        connectionBroke_ = true;
        return false;
    }
    kept_->SettleHeld(nullptr, {LocalCause::ReceiveBroke, channel.Cause()});
    NoteFailure(outcome_, Stage::MailFrom, LocalCause::ReceiveBroke, channel.Cause());
    connectionBroke_ = true;
    return false;
}

// RSET keeps a kept connection for the next message (RFC 5321 4.1.1.5); a
// reply other than 250 to it leaves the connection unfit for that.
void SmtpSession::LeaveAfterRefusal(SmtpChannel& channel)
{
    if (!onKept_) {
        channel.Quit(true);
        return;
    }
    // The server closes the channel after a 421 (RFC 5321 3.8).
    if (ClosesChannel(outcome_)) {
        return;
    }
    Reply reply;
    if (channel.SendCommand(Stage::Reset, kResetCommand) &&
        channel.ReadReply(Stage::Reset, reply) && Accepts(Stage::Reset, reply.code)) {
        reusable_ = true;
        return;
    }
    channel.Quit(true);
}

SmtpSession::DialogueEnd SmtpSession::SendMessageText(SmtpChannel& channel,
                                                      const std::vector<std::size_t>& offered)
{
    // The last line goes out with the next message's commands, so that the
    // two cost one round trip (RFC 2920 3.1 lets it lead a group).
    const bool holdEnd = onKept_ && capabilities_.Offers(Extension::Pipelining) && singleGroup_ && kept_->CanHoldEnd();
    MessageSource sevenBit;
    if (sevenBitText_) {
        sevenBit.AddKept(*sevenBitText_);
    }
    MessageSource& text = sevenBitText_ ? sevenBit : source_;
    if (!channel.SendMessageText(text, !holdEnd)) {
        if (text.Problem().fault != SourceFault::None) {
            return MessageChanged(channel, Stage::Message);
        }
        return Broke(Stage::Message, LocalCause::SendBroke, channel.Cause());
    }
    if (holdEnd) {
        kept_->HoldEnd(outcome_, offered);
        reusable_ = true;
        return DialogueEnd::Held;
    }
    Reply reply;
    if (!channel.ReadReply(Stage::Message, reply)) {
        return Broke(Stage::Message, LocalCause::ReceiveBroke, channel.Cause());
    }
    // A second reply waiting means one of the two is not this message's:
    // which cannot be told, so it counts as no reply.
    if (channel.OutOfStep()) {
        return Broke(Stage::Message, LocalCause::ReceiveBroke, channel.Cause());
    }
    NoteReply(outcome_, Stage::Message, reply);
    // The final reply ends the transaction either way; after a 421 the
    // server closes the channel.
    if (onKept_) {
        reusable_ = !ClosesChannel(outcome_);
    } else {
        channel.Quit(true);
    }
    if (Accepts(Stage::Message, reply.code)) {
        return DialogueEnd::Delivered;
    }
    return DialogueEnd::Refused;
}

// Before MAIL FROM nothing of the message went out, and the connection
// stays fit for the next one; in the message text the connection is closed
// without the end-of-data line, so that the server keeps nothing of it.
SmtpSession::DialogueEnd SmtpSession::MessageChanged(SmtpChannel& channel, Stage stage)
{
    messageChanged_ = true;
    NoteFailure(outcome_, stage, LocalCause::AttachmentChanged, ProblemText(source_.Problem()));
    if (stage == Stage::Message) {
        connectionBroke_ = true;
        return DialogueEnd::NoVerdict;
    }
    if (onKept_) {
        reusable_ = true;
    } else {
        channel.Quit(true);
    }
    return DialogueEnd::NoVerdict;
}

void SmtpMailer::Send(std::stop_token cancel, KeptSession* kept)
{
    SmtpSession(*this, std::move(cancel), kept).Send();
}

}  // namespace mailagent
