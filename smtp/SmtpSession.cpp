#include "SmtpSession.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "MxLookup.h"
#include "Resolver.h"

namespace mailagent {

namespace {

constexpr std::string_view kUnaskedReplyCause = "the server sent a reply no command asked for";
constexpr std::string_view kClosingAfterHeldCause =
    "the server closed the channel after the previous message";

// The host-name query's buffer, as large as the reply buffer.
constexpr std::size_t kHostNameCapacity = 1024;
// Said in EHLO when the machine cannot name itself.
constexpr std::string_view kPlaceholderHostName = "localhost";

std::string LocalHostName()
{
    std::array<char, kHostNameCapacity> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
        return std::string(kPlaceholderHostName);
    }
    return name.data();
}

constexpr std::string_view kStartTlsCommand = "STARTTLS\r\n";
constexpr std::string_view kResetCommand = "RSET\r\n";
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

// RFC 7505 4.1: a domain with a null MX accepts no mail; asking again cannot help.
void RefuseForGood(DeliveryOutcome& outcome, const std::vector<std::size_t>& members)
{
    const std::string text = OutcomeText(outcome);
    for (const std::size_t i : members) {
        outcome.recipients[i].fate = RecipientFate::Refused;
        outcome.recipients[i].code = kNullMxCode;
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

std::string EhloCommand()
{
    return "EHLO " + LocalHostName() + "\r\n";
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
        mailagent::ReadReply(connection_, DeadlineAfter(TimeLimit(stage)), reply, cause_), stage,
        reply);
}

bool SmtpChannel::ReadWholeReply(Stage stage, Reply& reply)
{
    return TraceReply(mailagent::ReadReply(connection_, DeadlineAfter(TimeLimit(stage)), reply,
                                           cause_, kReplyLengthLimit),
                      stage, reply);
}

bool SmtpChannel::TraceReply(bool received, Stage stage, const Reply& reply)
{
    if (received) {
        Trace(TraceLine::Received, stage, reply.text);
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

bool Exchange(SmtpChannel& channel, Stage stage, std::string_view command,
              DeliveryOutcome& outcome)
{
    if (!channel.SendCommand(stage, command)) {
        NoteFailure(outcome, stage, LocalCause::SendBroke, channel.Cause());
        return false;
    }
    Reply reply;
    if (!channel.ReadReply(stage, reply)) {
        NoteFailure(outcome, stage, LocalCause::ReceiveBroke, channel.Cause());
        return false;
    }
    NoteReply(outcome, stage, reply);
    return true;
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
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoRecipient);
    } else if (!HasSenderForMessage()) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoSender);
    } else if (mailer_.server_.empty()) {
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

void SmtpSession::SendGroup(const Group& group, TcpConnection& connection)
{
    std::vector<Endpoint> endpoints;
    DialogueEnd last = DialogueEnd::NoVerdict;
    if (CollectEndpoints(group, endpoints)) {
        for (const Endpoint& endpoint : endpoints) {
            const std::vector<std::size_t> offered = StillPending(group.members);
            if (offered.empty()) {
                break;
            }
            last = TryServer(connection, endpoint, offered);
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
        NoteReply(ending_, Stage::RcptTo, Reply{first.code, first.text});
    }
}

bool SmtpSession::ResolveConfiguredServer(std::vector<Endpoint>& endpoints)
{
    std::string reason;
    endpoints = ResolveAddresses(mailer_.server_, mailer_.GetPortHostOrder(), &reason);
    if (endpoints.empty()) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::ServerUnresolved,
                    "cannot resolve " + Printable(mailer_.server_) + ": " + reason);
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
        NoteFailure(outcome_, Stage::Connect, LocalCause::NullMx, Printable(group.domain));
        RefuseForGood(outcome_, group.members);
        return false;
    }
    endpoints = route.Endpoints();
    if (endpoints.empty()) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoMailExchangers,
                    Printable(group.domain));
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
                                                const Endpoint& endpoint,
                                                const std::vector<std::size_t>& offered)
{
    if (kept_ != nullptr) {
        return TryKept(endpoint, offered);
    }
    if (!own.Open(endpoint.Family())) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoSocket);
        return DialogueEnd::NoSocket;
    }
    const DialogueEnd end = Dialogue(own, endpoint, offered);
    own.Close();
    return end;
}

// A kept connection to this server skips the greeting and the login. A
// server may close one between messages at any time: a break before the
// message text went out is not held against the message, and the server is
// tried once more at once on a fresh connection. After the message text a
// second copy could follow, so that break stands as it would without reuse.
SmtpSession::DialogueEnd SmtpSession::TryKept(const Endpoint& endpoint,
                                              const std::vector<std::size_t>& offered)
{
    const SessionPeer peer = PeerFor(endpoint);
    onKept_ = true;
    if (kept_->Serves(peer)) {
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
    }
    // Another server's connection, or one that has had its share.
    kept_->Close();
    if (!kept_->Connection().Open(endpoint.Family())) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoSocket);
        return DialogueEnd::NoSocket;
    }
    reusable_ = false;
    const DialogueEnd end = Dialogue(kept_->Connection(), endpoint, offered);
    if (reusable_) {
        kept_->Opened(peer, capabilities_);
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
                                               const Endpoint& endpoint,
                                               const std::vector<std::size_t>& offered)
{
    for (const std::size_t i : offered) {
        outcome_.recipients[i].code = 0;
        outcome_.recipients[i].text.clear();
    }
    connectionBroke_ = false;
    pipelining_ = false;
    if (!Connect(connection, endpoint)) {
        return DialogueEnd::NoVerdict;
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
    TransactionEngine engine(outcome_, offered, ReversePath(), pipelining_);
    // The previous message's end of data leads the group (RFC 2920 3.1).
    bool endsHeld = pipelining_ && onKept_ && kept_->HoldsEnd();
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
        channel.ReadReply(Stage::Reset, reply) && ReplyClass(reply.code) == kPositiveClass) {
        reusable_ = true;
        return;
    }
    channel.Quit(true);
}

bool SmtpSession::Connect(TcpConnection& connection, const Endpoint& endpoint)
{
    const bool connected = connection.Connect(endpoint, DeadlineAfter(TimeLimit(Stage::Connect)));
    if (mailer_.trace_ != nullptr) {
        mailer_.trace_->Line(TraceLine::Note, connected ? "connected to " + Describe(endpoint)
                                                        : "cannot connect to " + Describe(endpoint) +
                                                              ": " + connection.FailureReason());
    }
    if (connected) {
        return true;
    }
    NoteFailure(outcome_, Stage::Connect, LocalCause::ConnectFailed,
                Describe(endpoint) + ": " + connection.FailureReason());
    return false;
}

// The greeting, EHLO (or HELO), STARTTLS when offered, and the login; true
// when MAIL FROM may follow.
bool SmtpSession::Greet(SmtpChannel& channel, const Endpoint& endpoint)
{
    Reply greeting;
    if (!channel.ReadReply(Stage::Greeting, greeting)) {
        NoteFailure(outcome_, Stage::Greeting, LocalCause::ReceiveBroke, channel.Cause());
        return false;
    }
    // A server that turns us away at once is left politely.
    if (ReplyClass(greeting.code) != kPositiveClass) {
        NoteReply(outcome_, Stage::Greeting, greeting);
        channel.Quit(true);
        return false;
    }
    greeted_ = true;
    const std::string ehlo = EhloCommand();
    Reply wholeReply;
    if (!SendEhlo(channel, ehlo, wholeReply)) {
        return false;
    }
    // Once offered, encryption is not optional: a failed upgrade ends the
    // attempt rather than letting credentials or mail go in the clear. The
    // offer is looked for in the whole reply, as a long one may name it late.
    if (ReplyClass(wholeReply.code) == kPositiveClass && !channel.IsEncrypted() &&
        capabilities_.Offers(Extension::StartTls)) {
        if (!UpgradeToTls(channel) || !SendEhlo(channel, ehlo, wholeReply)) {
            return false;
        }
    }
    if (ReplyClass(wholeReply.code) != kPositiveClass) {
        if (mailer_.useAuth_ && !mailer_.useMxLookup_) {
            NoteFailure(outcome_, Stage::Ehlo, LocalCause::AuthWithoutEsmtp);
            channel.Quit(true);
            return false;
        }
        bool broken = false;
        if (!Expect(channel, Stage::Helo, HeloCommand(ehlo), broken)) {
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
        NoteFailure(outcome_, Stage::Ehlo, LocalCause::PasswordWithheld);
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
    if (!channel.SendCommand(Stage::Ehlo, ehlo)) {
        NoteFailure(outcome_, Stage::Ehlo, LocalCause::SendBroke, channel.Cause());
        return false;
    }
    if (!channel.ReadWholeReply(Stage::Ehlo, wholeReply)) {
        NoteFailure(outcome_, Stage::Ehlo, LocalCause::ReceiveBroke, channel.Cause());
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
    return Expect(channel, Stage::StartTls, kStartTlsCommand, broken) && Handshake(channel);
}

bool SmtpSession::Handshake(SmtpChannel& channel)
{
    std::string reason;
    if (channel.StartTls(PeerCheck(), reason)) {
        return true;
    }
    NoteFailure(outcome_, Stage::TlsHandshake, LocalCause::TlsFailed, reason);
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
                         bool& broken)
{
    if (!Exchange(channel, stage, command, outcome_)) {
        broken = true;
        connectionBroke_ = true;
        return false;
    }
    if (!Accepts(stage, outcome_.code)) {
        channel.Quit(true);
        return false;
    }
    return true;
}

SmtpSession::DialogueEnd SmtpSession::SendMessageText(SmtpChannel& channel,
                                                      const std::vector<std::size_t>& offered)
{
    if (message_.empty()) {
        message_ = mailer_.MessageText();
    }
    // The last line goes out with the next message's commands, so that the
    // two cost one round trip (RFC 2920 3.1 lets it lead a group).
    const bool holdEnd = onKept_ && pipelining_ && singleGroup_ && kept_->CanHoldEnd() &&
                         message_.size() >= kEndOfDataLine.size();
    const std::string_view text =
        holdEnd ? std::string_view(message_).substr(0, message_.size() - kEndOfDataLine.size())
                : std::string_view(message_);
    if (!channel.SendMessageText(text)) {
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
    if (ReplyClass(reply.code) == kPositiveClass) {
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
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoServer);
    } else if (ResolveConfiguredServer(endpoints)) {
        TcpConnection connection(cancel_);
        if (connection.Open(endpoints.front().Family())) {
            ProbeServer(connection, endpoints.front(), probe);
        } else {
            NoteFailure(outcome_, Stage::Connect, LocalCause::NoSocket);
        }
    }
    probe.outcome = outcome_;
    mailer_.response_ = OutcomeText(outcome_);
}

void SmtpSession::ProbeServer(TcpConnection& connection, const Endpoint& endpoint,
                              ServerProbe& probe)
{
    if (!Connect(connection, endpoint)) {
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
