#include "SmtpSession.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "ConnectRace.h"
#include "MessageId.h"
#include "MxLookup.h"
#include "Resolver.h"

namespace mailagent {

namespace {

constexpr std::string_view kNoRecipient =
    "451 Requested action aborted: local error: No recipient address given";
constexpr std::string_view kNoSender =
    "451 Requested action aborted: local error: No sender address given";
constexpr std::string_view kNoServer =
    "451 Requested action aborted: local error: No SMTP/name server/smtp server";
constexpr std::string_view kNoMxRecords = "451 Requested action aborted: No MX records ascertained";
// RFC 7505 4.1: a domain with a null MX accepts no mail; asking again cannot help.
constexpr int kNullMxCode = 556;
constexpr std::string_view kNullMx = "556 5.1.10 Recipient address has null MX";
constexpr std::string_view kNoHostEntry = "451 Requested action aborted: local error in processing";
constexpr std::string_view kNoSocket = "451 Requested action aborted: socket function error";
constexpr std::string_view kAuthWithoutEsmtp =
    "554 possibly trying to use AUTH without ESMTP server, ERROR!";

constexpr std::string_view kFailedAfterSuccessReply = "554 Transaction failed: ";
constexpr std::string_view kUnaskedReplyCause = "the server sent a reply no command asked for";
constexpr std::string_view kClosingAfterHeldCause =
    "the server closed the channel after the previous message";

// Reply classes (RFC 5321 4.2.1), by first digit.
constexpr int kPositive = 2;
constexpr int kIntermediate = 3;
constexpr int kTransientClass = 4;
constexpr int kPermanent = 5;

int ReplyClass(int code)
{
    return code / 100;
}

// A 5yz to these refuses the message for every recipient of the transaction;
// one to the greeting, EHLO or the login says nothing about the message.
bool IsTransactionStage(Stage stage)
{
    return stage == Stage::MailFrom || stage == Stage::Data || stage == Stage::Message;
}

bool ClosesChannel(const DeliveryOutcome& outcome)
{
    return outcome.origin == ReplyOrigin::Server && outcome.code == kClosingChannel;
}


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

constexpr std::string_view kStartTlsCommand = "STARTTLS\r\n";
constexpr int kReadyForTls = 220;
constexpr std::string_view kResetCommand = "RSET\r\n";
constexpr std::string_view kDataCommand = "DATA\r\n";
constexpr std::string_view kEndOfDataLine = ".\r\n";

std::string HeloCommand(std::string ehlo)
{
    ehlo[0] = 'H';
    ehlo[1] = 'E';
    return ehlo;
}

std::string Describe(const Endpoint& endpoint)
{
    return endpoint.Address() + " port " + std::to_string(endpoint.Port());
}

std::string LowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string WithCause(std::string_view fixedText, std::string_view cause)
{
    return std::string(fixedText) + " (" + std::string(cause) + ")";
}

void RefuseForGood(DeliveryOutcome& outcome, const std::vector<std::size_t>& members, int code,
                   const std::string& text)
{
    for (const std::size_t i : members) {
        outcome.recipients[i].fate = RecipientFate::Refused;
        outcome.recipients[i].code = code;
        outcome.recipients[i].text = text;
    }
}

}  // namespace

std::chrono::milliseconds TimeLimit(Stage stage)
{
    const SessionLimits limits = CurrentSessionLimits();
    switch (DescribeStage(stage).limit) {
    case LimitKind::Connect:
        return limits.connect;
    case LimitKind::Greeting:
        return limits.greeting;
    case LimitKind::EndOfData:
        return limits.endOfData;
    case LimitKind::Reply:
        break;
    }
    return limits.reply;
}

std::string EhloName(std::string_view qualifiedHostName, const Endpoint& local)
{
    if (qualifiedHostName.find('.') != std::string_view::npos) {
        return std::string(qualifiedHostName);
    }
    return local.AddressLiteral();
}

std::string EhloCommand(const Endpoint& local)
{
    return "EHLO " + EhloName(QualifiedHostName(), local) + "\r\n";
}

std::string MailFromCommand(std::string_view address)
{
    return "MAIL FROM:<" + WithoutLineBreaks(address) + ">\r\n";
}

std::string RcptToCommand(std::string_view address)
{
    return "RCPT TO:<" + WithoutLineBreaks(address) + ">\r\n";
}

void SmtpChannel::Trace(TraceLine kind, Stage stage, std::string_view bytes)
{
    if (trace_ != nullptr) {
        TraceLines(*trace_, kind, stage, bytes);
    }
}

void SmtpChannel::TraceNote(const std::string& text)
{
    if (trace_ != nullptr) {
        trace_->Line(TraceLine::Note, Printable(text));
    }
}

bool SmtpChannel::StartTls(const TlsPeerCheck& check, std::string& reason)
{
    if (connection_.StartTls(check, DeadlineAfter(TimeLimit(Stage::TlsHandshake)), reason)) {
        TraceNote("TLS " + connection_.TlsDescription() +
                  (check.verify ? ", certificate verified" : ", certificate not checked"));
        return true;
    }
    TraceNote("TLS handshake failed: " + reason);
    return false;
}

bool SmtpChannel::OutOfStep()
{
    if (!connection_.HasStrayInput()) {
        return false;
    }
    cause_ = std::string(kUnaskedReplyCause);
    TraceNote(cause_);
    return true;
}

bool SmtpChannel::SendCommand(Stage stage, std::string_view bytes)
{
    return !OutOfStep() && Send(stage, bytes);
}

bool SmtpChannel::Send(Stage stage, std::string_view bytes)
{
    Trace(TraceLine::Sent, stage, bytes);
    if (connection_.SendAll(bytes, DeadlineAfter(TimeLimit(stage)))) {
        return true;
    }
    cause_ = connection_.FailureReason();
    TraceNote("send failed: " + cause_);
    return false;
}

bool SmtpChannel::SendMessageText(std::string_view bytes)
{
    if (OutOfStep()) {
        return false;
    }
    // The message is the user's, and long: only its size is shown.
    if (trace_ != nullptr) {
        trace_->Line(TraceLine::Sent, "[message: " + std::to_string(bytes.size()) + " bytes]");
    }
    if (connection_.SendAllWhileMoving(bytes, TimeLimit(Stage::Message))) {
        return true;
    }
    cause_ = connection_.FailureReason();
    TraceNote("send failed: " + cause_);
    return false;
}

bool SmtpChannel::ReadReply(Stage stage, Reply& reply)
{
    return TraceReply(
        mailagent::ReadReply(connection_, DeadlineAfter(TimeLimit(stage)), reply, cause_), reply);
}

bool SmtpChannel::ReadWholeReply(Stage stage, Reply& reply)
{
    return TraceReply(mailagent::ReadReply(connection_, DeadlineAfter(TimeLimit(stage)), reply,
                                           cause_, kReplyLengthLimit),
                      reply);
}

bool SmtpChannel::TraceReply(bool received, const Reply& reply)
{
    if (received) {
        Trace(TraceLine::Received, Stage::Greeting, reply.text);
    } else {
        TraceNote("no reply: " + cause_);
    }
    return received;
}

void SmtpChannel::Quit(bool readReply)
{
    Reply discarded;
    // Its reply settles nothing, so a server out of step still gets it.
    if (Send(Stage::Quit, "QUIT\r\n") && readReply) {
        ReadReply(Stage::Quit, discarded);
    }
}

void NoteReply(DeliveryOutcome& outcome, Stage stage, const Reply& reply)
{
    outcome.stage = stage;
    outcome.origin = ReplyOrigin::Server;
    outcome.code = reply.code;
    outcome.text = reply.text;
}

void NoteFixedText(DeliveryOutcome& outcome, Stage stage, std::string text)
{
    outcome.stage = stage;
    outcome.origin = ReplyOrigin::Mailer;
    outcome.code = LeadingCode(text);
    outcome.text = std::move(text);
}

bool Exchange(SmtpChannel& channel, Stage stage, std::string_view command,
              DeliveryOutcome& outcome)
{
    const StageInfo& info = DescribeStage(stage);
    if (!channel.SendCommand(stage, command)) {
        NoteFixedText(outcome, stage, BrokenStageText(info.sendFailure, channel.Cause(), stage));
        return false;
    }
    Reply reply;
    if (!channel.ReadReply(stage, reply)) {
        NoteFixedText(outcome, stage,
                      BrokenStageText(info.receiveFailure, channel.Cause(), stage));
        return false;
    }
    NoteReply(outcome, stage, reply);
    return true;
}

void SettleOffered(DeliveryOutcome& outcome, const std::vector<std::size_t>& offered,
                   bool delivered, bool refused)
{
    for (const std::size_t i : offered) {
        RecipientOutcome& recipient = outcome.recipients[i];
        if (ReplyClass(recipient.code) == kPermanent) {
            recipient.fate = RecipientFate::Refused;
        } else if (delivered && ReplyClass(recipient.code) == kPositive) {
            recipient.fate = RecipientFate::Accepted;
        } else if (refused && IsTransactionStage(outcome.stage) &&
                   outcome.origin == ReplyOrigin::Server &&
                   ReplyClass(outcome.code) == kPermanent &&
                   ReplyClass(recipient.code) != kTransientClass) {
            // The transaction's refusal is for those in it; one put off at
            // RCPT TO never was.
            recipient.fate = RecipientFate::Refused;
            recipient.code = outcome.code;
            recipient.text = outcome.text;
        }
    }
}

void SettleEndOfData(DeliveryOutcome& outcome, const std::vector<std::size_t>& offered,
                     const Reply* reply, std::string brokenText)
{
    if (reply == nullptr) {
        NoteFixedText(outcome, Stage::Message, std::move(brokenText));
        SettleOffered(outcome, offered, false, false);
        return;
    }
    NoteReply(outcome, Stage::Message, *reply);
    const bool delivered = ReplyClass(reply->code) == kPositive;
    SettleOffered(outcome, offered, delivered, !delivered);
}

// A reply that begins with 250 but did not deliver to everyone must not read
// as delivered to a caller that looks at the first three characters.
std::string ResponseText(const DeliveryOutcome& outcome)
{
    std::string response = outcome.text;
    const bool allAccepted = !outcome.recipients.empty() &&
                             outcome.Count(RecipientFate::Accepted) == outcome.recipients.size();
    if (!allAccepted && HasCode(response, "250")) {
        response.insert(0, kFailedAfterSuccessReply);
    }
    return response;
}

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
        NoteFixedText(outcome_, Stage::Connect, std::string(kNoRecipient));
    } else if (!HasSenderForMessage()) {
        NoteFixedText(outcome_, Stage::Connect, std::string(kNoSender));
    } else if (mailer_.server_.empty()) {
        NoteFixedText(outcome_, Stage::Connect, std::string(kNoServer));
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

// One group for the relay; with MX delivery one per domain, in the order the
// domains first appear, so that each goes to its own exchangers.
std::vector<SmtpSession::Group> SmtpSession::GroupRecipients() const
{
    std::vector<Group> groups;
    for (std::size_t i = 0; i < outcome_.recipients.size(); ++i) {
        const std::string domain =
            mailer_.useMxLookup_ ? LowerCase(ExtractDomain(outcome_.recipients[i].address)) : "";
        auto found = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& group) { return group.domain == domain; });
        if (found == groups.end()) {
            groups.push_back({domain, {}});
            found = groups.end() - 1;
        }
        found->members.push_back(i);
    }
    return groups;
}

void SmtpSession::Send()
{
    outcome_ = {};
    mailer_.response_.clear();
    for (const Recipient& recipient : mailer_.GetRecipients()) {
        if (recipient.inEnvelope) {
            outcome_.recipients.push_back({recipient.address, RecipientFate::Pending, 0, {}});
        }
    }
    if (PassesTestsBeforeNetwork()) {
        TcpConnection connection(cancel_);
        const std::vector<Group> groups = GroupRecipients();
        singleGroup_ = groups.size() == 1;
        for (const Group& group : groups) {
            SendGroup(group, connection);
        }
        outcome_.stage = ending_.stage;
        outcome_.origin = ending_.origin;
        outcome_.code = ending_.code;
        outcome_.text = std::move(ending_.text);
    }
    SetResponse();
}

// The text view of the outcome. A reply that begins with 250 but did not
// deliver to everyone must not read as delivered to a caller that looks at
// the first three characters.
void SmtpSession::SetResponse()
{
    mailer_.response_ = ResponseText(outcome_);
}

void SmtpSession::SendGroup(const Group& group, TcpConnection& connection)
{
    std::vector<Endpoint> candidates;
    DialogueEnd last = DialogueEnd::Broken;
    if (CollectEndpoints(group, candidates)) {
        while (!candidates.empty()) {
            const std::vector<std::size_t> offered = StillPending(group.members);
            if (offered.empty()) {
                break;
            }
            last = TryServer(connection, candidates, offered);
            if (last == DialogueEnd::NoSocket) {
                break;
            }
            Settle(offered, last);
            // An acceptance is the answer for this group; the next exchanger
            // gets only the recipients a failure left pending.
            if (last == DialogueEnd::Delivered || last == DialogueEnd::Held) {
                break;
            }
        }
    }
    NoteGroupEnding(group.members, last);
}

std::vector<std::size_t> SmtpSession::StillPending(const std::vector<std::size_t>& members) const
{
    std::vector<std::size_t> pending;
    for (const std::size_t i : members) {
        if (outcome_.recipients[i].fate == RecipientFate::Pending) {
            pending.push_back(i);
        }
    }
    return pending;
}

// A group that left a recipient pending explains the retry: after a
// delivery to the others, by that recipient's own reply.
void SmtpSession::NoteGroupEnding(const std::vector<std::size_t>& members, DialogueEnd last)
{
    const std::vector<std::size_t> pending = StillPending(members);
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
        ending_.stage = Stage::RcptTo;
        ending_.origin = ReplyOrigin::Server;
        ending_.code = first.code;
        ending_.text = first.text;
    }
}

bool SmtpSession::ResolveConfiguredServer(std::vector<Endpoint>& endpoints)
{
    std::string reason;
    endpoints = ResolveAddresses(mailer_.server_, mailer_.GetPortHostOrder(), &reason);
    if (endpoints.empty()) {
        NoteFixedText(outcome_, Stage::Connect,
                      WithCause(kNoHostEntry, "cannot resolve " + Printable(mailer_.server_) + ": " + reason));
        return false;
    }
    return true;
}

bool SmtpSession::CollectEndpoints(const Group& group, std::vector<Endpoint>& endpoints)
{
    if (!mailer_.useMxLookup_) {
        return ResolveConfiguredServer(endpoints);
    }
    const MailRoute route =
        LookUpMailRoute(mailer_.server_, group.domain, mailer_.GetPortHostOrder(), cancel_.Token());
    if (route.kind == MailRoute::Kind::kNullMx) {
        const std::string text = WithCause(kNullMx, "for " + Printable(group.domain));
        NoteFixedText(outcome_, Stage::Connect, text);
        RefuseForGood(outcome_, group.members, kNullMxCode, text);
        return false;
    }
    endpoints = route.Endpoints();
    if (endpoints.empty()) {
        NoteFixedText(outcome_, Stage::Connect,
                      WithCause(kNoMxRecords, "for " + Printable(group.domain)));
        return false;
    }
    return true;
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
        }
        reusable_ = false;
        connectionBroke_ = false;
        pipelining_ = kept_->Offers().Offers(Extension::Pipelining);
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

SessionPeer SmtpSession::PeerFor(const Endpoint& endpoint) const
{
    SessionPeer peer;
    peer.endpoint = endpoint;
    peer.serverName = mailer_.useMxLookup_ ? std::string() : mailer_.server_;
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
    }
    connectionBroke_ = false;
    pipelining_ = false;
    if (!Connect(connection, candidates, endpoint)) {
        return noSocket_ ? DialogueEnd::NoSocket : DialogueEnd::Broken;
    }
    SmtpChannel channel(connection, mailer_.trace_);
    if (UsesImplicitTls(mailer_.GetPortHostOrder()) && !Handshake(channel)) {
        return DialogueEnd::Broken;
    }
    if (!Greet(channel, endpoint)) {
        return outcome_.origin == ReplyOrigin::Mailer ? DialogueEnd::Broken : DialogueEnd::Refused;
    }
    return Transaction(channel, offered);
}

// MAIL FROM, the recipients, DATA and the message text, one command per reply.
SmtpSession::DialogueEnd SmtpSession::Transaction(SmtpChannel& channel,
                                                  const std::vector<std::size_t>& offered)
{
    if (pipelining_) {
        return PipelinedTransaction(channel, offered);
    }
    bool broken = false;
    if (!Expect(channel, Stage::MailFrom, MailFromCommand(ReversePath()), kPositive,
                broken)) {
        return broken || outcome_.origin == ReplyOrigin::Mailer ? DialogueEnd::Broken
                                                                : DialogueEnd::Refused;
    }
    std::size_t accepted = 0;
    if (!OfferRecipients(channel, offered, accepted)) {
        return DialogueEnd::Broken;
    }
    // No DATA for nobody (RFC 5321 3.3); each refusal is its recipient's.
    if (accepted == 0) {
        LeaveAfterRefusal(channel);
        return DialogueEnd::Broken;
    }
    if (!Expect(channel, Stage::Data, kDataCommand, kIntermediate, broken)) {
        return broken ? DialogueEnd::Broken : DialogueEnd::Refused;
    }
    return SendMessageText(channel, offered);
}

// RFC 2920: the envelope in one write, then the replies in the order of the
// commands. Each reply is judged as it would be alone; the replies to
// commands after a refused MAIL FROM only answer a transaction that never
// began, so they settle no recipient.
SmtpSession::DialogueEnd SmtpSession::PipelinedTransaction(
    SmtpChannel& channel, const std::vector<std::size_t>& offered)
{
    std::string envelope = MailFromCommand(ReversePath());
    for (const std::size_t i : offered) {
        envelope += RcptToCommand(outcome_.recipients[i].address);
    }
    envelope += kDataCommand;
    const bool endsHeld = onKept_ && kept_->HoldsEnd();
    if (endsHeld) {
        envelope.insert(0, kEndOfDataLine);
    }
    if (!channel.SendCommand(Stage::MailFrom, envelope)) {
        NoteFixedText(outcome_, Stage::MailFrom,
                      BrokenStageText(DescribeStage(Stage::MailFrom).sendFailure,
                                      channel.Cause(), Stage::MailFrom));
        connectionBroke_ = true;
        return DialogueEnd::Broken;
    }
    if (endsHeld && !ReadHeldEndReply(channel)) {
        return DialogueEnd::Broken;
    }
    Reply mailFrom;
    if (!ReadGroupReply(channel, Stage::MailFrom, mailFrom)) {
        return DialogueEnd::Broken;
    }
    const bool senderAccepted = ReplyClass(mailFrom.code) == kPositive;
    std::size_t accepted = 0;
    for (const std::size_t i : offered) {
        Reply reply;
        if (!ReadGroupReply(channel, Stage::RcptTo, reply)) {
            return DialogueEnd::Broken;
        }
        if (senderAccepted) {
            RecipientOutcome& recipient = outcome_.recipients[i];
            recipient.code = reply.code;
            recipient.text = reply.text;
            NoteReply(outcome_, Stage::RcptTo, reply);
            accepted += ReplyClass(recipient.code) == kPositive ? 1 : 0;
        }
    }
    Reply data;
    if (!ReadGroupReply(channel, Stage::Data, data)) {
        return DialogueEnd::Broken;
    }
    // More replies than commands: some reply above answered another one.
    if (channel.OutOfStep()) {
        NoteFixedText(outcome_, Stage::Data,
                      BrokenStageText(DescribeStage(Stage::Data).receiveFailure, channel.Cause(),
                                      Stage::Data));
        connectionBroke_ = true;
        return DialogueEnd::Broken;
    }
    const bool dataOpen = ReplyClass(data.code) == kIntermediate;
    if (!senderAccepted) {
        NoteReply(outcome_, Stage::MailFrom, mailFrom);
        LeaveGroupUnsent(channel, dataOpen);
        return DialogueEnd::Refused;
    }
    // No recipient: each refusal is its recipient's own.
    if (accepted == 0) {
        LeaveGroupUnsent(channel, dataOpen);
        return DialogueEnd::Broken;
    }
    NoteReply(outcome_, Stage::Data, data);
    if (!dataOpen) {
        LeaveAfterRefusal(channel);
        return DialogueEnd::Refused;
    }
    return SendMessageText(channel, offered);
}

// A 421 closes the channel (RFC 5321 3.8): the replies after it, from a
// server that goes on talking, answer nothing.
bool SmtpSession::ReadGroupReply(SmtpChannel& channel, Stage stage, Reply& reply)
{
    if (!ReadStepReply(channel, stage, reply)) {
        return false;
    }
    if (reply.code != kClosingChannel) {
        return true;
    }
    NoteReply(outcome_, stage, reply);
    return false;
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
        NoteFixedText(outcome_, Stage::MailFrom,
                      BrokenStageText(DescribeStage(Stage::MailFrom).receiveFailure,
                                      kClosingAfterHeldCause, Stage::MailFrom));
        connectionBroke_ = true;
        return false;
    }
    kept_->SettleHeld(nullptr, BrokenStageText(DescribeStage(Stage::Message).receiveFailure,
                                               channel.Cause(), Stage::Message));
    NoteFixedText(outcome_, Stage::MailFrom,
                  BrokenStageText(DescribeStage(Stage::MailFrom).receiveFailure, channel.Cause(),
                                  Stage::MailFrom));
    connectionBroke_ = true;
    return false;
}

bool SmtpSession::ReadStepReply(SmtpChannel& channel, Stage stage, Reply& reply)
{
    if (channel.ReadReply(stage, reply)) {
        return true;
    }
    NoteFixedText(outcome_, stage,
                  BrokenStageText(DescribeStage(stage).receiveFailure, channel.Cause(), stage));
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
        channel.ReadReply(Stage::Reset, reply) && ReplyClass(reply.code) == kPositive) {
        reusable_ = true;
        return;
    }
    channel.Quit(true);
}

bool SmtpSession::Connect(TcpConnection& connection, std::vector<Endpoint>& candidates, Endpoint& reached)
{
    const RaceResult race = ConnectRace(connection, candidates, DeadlineAfter(TimeLimit(Stage::Connect)));
    const ConnectAttempt* lastFailure = nullptr;
    noSocket_ = !race.attempts.empty();
    for (const ConnectAttempt& attempt : race.attempts) {
        const std::string where = Describe(candidates[attempt.index]);
        std::string note = "connected to " + where;
        if (attempt.end == ConnectAttempt::End::kFailed) {
            note = "cannot connect to " + where + ": " + attempt.reason;
            lastFailure = &attempt;
            noSocket_ = noSocket_ && attempt.noSocket;
        } else if (attempt.end == ConnectAttempt::End::kAbandoned) {
            note = "gave up connecting to " + where + ": another address answered first";
        } else {
            noSocket_ = false;
        }
        if (mailer_.trace_ != nullptr) {
            mailer_.trace_->Line(TraceLine::Note, note);
        }
    }
    if (race.winner) {
        reached = candidates[*race.winner];
    }
    // Tried now and not to be tried again: the one reached and those that failed.
    std::vector<bool> tried(candidates.size(), false);
    for (const ConnectAttempt& attempt : race.attempts) {
        tried[attempt.index] = attempt.end != ConnectAttempt::End::kAbandoned;
    }
    const std::string failure = lastFailure == nullptr
                                    ? std::string()
                                    : Describe(candidates[lastFailure->index]) + ": " + lastFailure->reason;
    std::vector<Endpoint> rest;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!tried[i]) {
            rest.push_back(candidates[i]);
        }
    }
    candidates = std::move(rest);
    if (race.winner) {
        return true;
    }
    if (noSocket_) {
        NoteFixedText(outcome_, Stage::Connect, std::string(kNoSocket));
    } else if (lastFailure != nullptr) {
        NoteFixedText(outcome_, Stage::Connect, WithCause(DescribeStage(Stage::Connect).sendFailure, failure));
    }
    return false;
}

// The greeting, EHLO (or HELO), STARTTLS when offered, and the login; true
// when MAIL FROM may follow.
bool SmtpSession::Greet(SmtpChannel& channel, const Endpoint& endpoint)
{
    Reply greeting;
    if (!channel.ReadReply(Stage::Greeting, greeting)) {
        NoteFixedText(outcome_, Stage::Greeting,
                      BrokenStageText(DescribeStage(Stage::Greeting).receiveFailure,
                                      channel.Cause(), Stage::Greeting));
        return false;
    }
    // A server that turns us away at once is left politely.
    if (ReplyClass(greeting.code) != kPositive) {
        NoteReply(outcome_, Stage::Greeting, greeting);
        channel.Quit(true);
        return false;
    }
    greeted_ = true;
    const std::string ehlo = EhloCommand(channel.LocalEndpoint());
    Reply wholeReply;
    if (!SendEhlo(channel, ehlo, wholeReply)) {
        return false;
    }
    // Once offered, encryption is not optional: a failed upgrade ends the
    // attempt rather than letting credentials or mail go in the clear. The
    // offer is looked for in the whole reply, as a long one may name it late.
    if (ReplyClass(wholeReply.code) == kPositive && !channel.IsEncrypted() &&
        capabilities_.Offers(Extension::StartTls)) {
        if (!UpgradeToTls(channel) || !SendEhlo(channel, ehlo, wholeReply)) {
            return false;
        }
    }
    if (ReplyClass(wholeReply.code) != kPositive) {
        if (mailer_.useAuth_ && !mailer_.useMxLookup_) {
            NoteFixedText(outcome_, Stage::Ehlo, std::string(kAuthWithoutEsmtp));
            channel.Quit(true);
            return false;
        }
        bool broken = false;
        if (!Expect(channel, Stage::Helo, HeloCommand(ehlo), kPositive, broken)) {
            return false;
        }
    }
    return LogIn(channel, endpoint);
}

// Credentials go to the configured relay only, never to an exchanger, and
// never in the clear except to this machine.
bool SmtpSession::LogIn(SmtpChannel& channel, const Endpoint& endpoint)
{
    if (!mailer_.useAuth_ || mailer_.useMxLookup_) {
        return true;
    }
    if (!channel.IsEncrypted() && !endpoint.IsLoopback()) {
        NoteFixedText(outcome_, Stage::Ehlo, std::string(kPasswordWithheldText));
        outcome_.login = LoginNote::Withheld;
        channel.Quit(true);
        return false;
    }
    return Authenticate(mailer_.authType_, {mailer_.userName_, mailer_.password_}, capabilities_,
                        channel, outcome_);
}

// The reply's first 1023 bytes become the response and the EHLO reply, as
// for every other reply; `wholeReply` keeps all of it.
bool SmtpSession::SendEhlo(SmtpChannel& channel, const std::string& ehlo, Reply& wholeReply)
{
    const StageInfo& info = DescribeStage(Stage::Ehlo);
    if (!channel.SendCommand(Stage::Ehlo, ehlo)) {
        NoteFixedText(outcome_, Stage::Ehlo,
                      BrokenStageText(info.sendFailure, channel.Cause(), Stage::Ehlo));
        return false;
    }
    if (!channel.ReadWholeReply(Stage::Ehlo, wholeReply)) {
        NoteFixedText(outcome_, Stage::Ehlo,
                      BrokenStageText(info.receiveFailure, channel.Cause(), Stage::Ehlo));
        return false;
    }
    // The offer made after STARTTLS is the one that counts (RFC 3207 4.2).
    capabilities_ = Capabilities::FromEhloReply(wholeReply);
    pipelining_ = capabilities_.Offers(Extension::Pipelining);
    NoteReply(outcome_, Stage::Ehlo, Reply{wholeReply.code, wholeReply.text.substr(0, kReplyTextLimit)});
    return true;
}

// STARTTLS and the handshake; a refusal leaves the server's reply, then QUIT.
bool SmtpSession::UpgradeToTls(SmtpChannel& channel)
{
    bool broken = false;
    if (!Expect(channel, Stage::StartTls, kStartTlsCommand, kReadyForTls / 100, broken)) {
        return false;
    }
    if (outcome_.code != kReadyForTls) {
        channel.Quit(true);
        return false;
    }
    return Handshake(channel);
}

bool SmtpSession::Handshake(SmtpChannel& channel)
{
    std::string reason;
    if (channel.StartTls(PeerCheck(), reason)) {
        return true;
    }
    NoteFixedText(outcome_, Stage::TlsHandshake,
                  std::string(DescribeStage(Stage::TlsHandshake).sendFailure) + reason);
    return false;
}

// A configured server must prove its name; MX hosts rarely carry a
// certificate for theirs, so with MX delivery TLS only encrypts (RFC 7435).
TlsPeerCheck SmtpSession::PeerCheck() const
{
    if (mailer_.useMxLookup_) {
        return TlsPeerCheck{false, {}};
    }
    return TlsPeerCheck{true, mailer_.server_};
}

bool SmtpSession::Expect(SmtpChannel& channel, Stage stage, std::string_view command,
                         int expected, bool& broken)
{
    if (!Exchange(channel, stage, command, outcome_)) {
        broken = true;
        connectionBroke_ = true;
        return false;
    }
    if (ReplyClass(outcome_.code) != expected) {
        if (IsTransactionStage(stage)) {
            LeaveAfterRefusal(channel);
        } else {
            channel.Quit(true);
        }
        return false;
    }
    return true;
}

// Each recipient's reply is its own; a break ends the attempt at once, so a
// late reply is never read as the answer to the next command.
bool SmtpSession::OfferRecipients(SmtpChannel& channel, const std::vector<std::size_t>& offered,
                                  std::size_t& accepted)
{
    for (const std::size_t i : offered) {
        RecipientOutcome& recipient = outcome_.recipients[i];
        if (!Exchange(channel, Stage::RcptTo, RcptToCommand(recipient.address), outcome_)) {
            connectionBroke_ = true;
            return false;
        }
        recipient.code = outcome_.code;
        recipient.text = outcome_.text;
        if (ClosesChannel(outcome_)) {
            return false;
        }
        if (ReplyClass(recipient.code) == kPositive) {
            ++accepted;
        }
    }
    return true;
}

SmtpSession::DialogueEnd SmtpSession::SendMessageText(SmtpChannel& channel,
                                                      const std::vector<std::size_t>& offered)
{
    if (message_.empty()) {
        message_ = mailer_.MessageText();
    }
    const StageInfo& info = DescribeStage(Stage::Message);
    // The last line goes out with the next message's commands, so that the
    // two cost one round trip (RFC 2920 3.1 lets it lead a group).
    const bool holdEnd = onKept_ && pipelining_ && singleGroup_ && kept_->CanHoldEnd() &&
                         message_.size() >= kEndOfDataLine.size();
    const std::string_view text =
        holdEnd ? std::string_view(message_).substr(0, message_.size() - kEndOfDataLine.size())
                : std::string_view(message_);
    if (!channel.SendMessageText(text)) {
        NoteFixedText(outcome_, Stage::Message,
                      BrokenStageText(info.sendFailure, channel.Cause(), Stage::Message));
        connectionBroke_ = true;
        return DialogueEnd::Broken;
    }
    if (holdEnd) {
        kept_->HoldEnd(outcome_, offered);
        reusable_ = true;
        return DialogueEnd::Held;
    }
    Reply reply;
    if (!channel.ReadReply(Stage::Message, reply)) {
        NoteFixedText(outcome_, Stage::Message,
                      BrokenStageText(info.receiveFailure, channel.Cause(), Stage::Message));
        connectionBroke_ = true;
        return DialogueEnd::Broken;
    }
    // A second reply waiting means one of the two is not this message's:
    // which cannot be told, so it counts as no reply.
    if (channel.OutOfStep()) {
        NoteFixedText(outcome_, Stage::Message,
                      BrokenStageText(info.receiveFailure, channel.Cause(), Stage::Message));
        connectionBroke_ = true;
        return DialogueEnd::Broken;
    }
    NoteReply(outcome_, Stage::Message, reply);
    // The final reply ends the transaction either way; after a 421 the
    // server closes the channel.
    if (onKept_) {
        reusable_ = !ClosesChannel(outcome_);
    } else {
        channel.Quit(true);
    }
    if (ReplyClass(reply.code) == kPositive) {
        return DialogueEnd::Delivered;
    }
    return DialogueEnd::Refused;
}

// The configured server alone: a probe never looks up exchangers, so it
// can never send a credential to one.
void SmtpSession::Probe(ServerProbe& probe)
{
    outcome_ = {};
    probe = {};
    probe.loginDue = mailer_.useAuth_;
    std::vector<Endpoint> endpoints;
    if (mailer_.useMxLookup_ || mailer_.server_.empty()) {
        NoteFixedText(outcome_, Stage::Connect, std::string(kNoServer));
    } else if (ResolveConfiguredServer(endpoints)) {
        TcpConnection connection(cancel_);
        ProbeServer(connection, endpoints, probe);
    }
    probe.outcome = outcome_;
    mailer_.response_ = outcome_.text;
}

void SmtpSession::ProbeServer(TcpConnection& connection, std::vector<Endpoint>& candidates,
                              ServerProbe& probe)
{
    Endpoint endpoint;
    if (!Connect(connection, candidates, endpoint)) {
        return;
    }
    SmtpChannel channel(connection, mailer_.trace_);
    const bool ready = (!UsesImplicitTls(mailer_.GetPortHostOrder()) || Handshake(channel)) &&
                       Greet(channel, endpoint);
    probe.reached = greeted_;
    probe.offers = capabilities_.OfferLines();
    if (channel.IsEncrypted()) {
        probe.tls = connection.TlsDescription();
        probe.certificateVerified = PeerCheck().verify;
    }
    probe.loggedIn = ready && probe.loginDue;
    probe.passed = ready;
    if (ready) {
        channel.Quit(true);
    }
}

void SmtpMailer::Send(std::stop_token cancel, KeptSession* kept)
{
    SmtpSession(*this, std::move(cancel), kept).Send();
}

void SmtpMailer::Probe(ServerProbe& probe, std::stop_token cancel)
{
    SmtpSession(*this, std::move(cancel)).Probe(probe);
}

}  // namespace mailagent
