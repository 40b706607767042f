// The opening of a dialogue, before any transaction: the connection, the
// greeting, EHLO (or HELO), STARTTLS and the login; and the probe, which
// goes this far and no further.
#include <string>
#include <vector>

#include "ConnectRace.h"
#include "MessageId.h"
#include "SmtpSession.h"

namespace mailagent {

namespace {

constexpr std::string_view kStartTlsCommand = "STARTTLS\r\n";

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

}  // namespace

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
    const std::string failure = lastFailure == nullptr
                                    ? std::string()
                                    : Describe(candidates[lastFailure->index]) + ": " + lastFailure->reason;
    // Tried now and not to be tried again: the one reached and those that failed.
    std::vector<bool> tried(candidates.size(), false);
    for (const ConnectAttempt& attempt : race.attempts) {
        tried[attempt.index] = attempt.end != ConnectAttempt::End::kAbandoned;
    }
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
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoSocket);
    } else if (lastFailure != nullptr) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::ConnectFailed, failure);
    }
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
    if (!Accepts(Stage::Greeting, greeting.code)) {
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
    if (Accepts(Stage::Ehlo, wholeReply.code) && !channel.IsEncrypted() &&
        capabilities_.Offers(Extension::StartTls)) {
        if (!UpgradeToTls(channel) || !SendEhlo(channel, ehlo, wholeReply)) {
            return false;
        }
    }
    if (!Accepts(Stage::Ehlo, wholeReply.code)) {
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
    return Authenticate(mailer_.authType_,
                        {mailer_.userName_, mailer_.password_, mailer_.relayOrNameServer_, mailer_.GetPortHostOrder()},
                        capabilities_,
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
    return TlsPeerCheck{true, mailer_.relayOrNameServer_};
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

// The configured server alone: a probe never looks up exchangers, so it
// can never send a credential to one.
void SmtpSession::Probe(ServerProbe& probe)
{
    outcome_ = {};
    probe = {};
    probe.loginDue = mailer_.useAuth_;
    std::vector<Endpoint> endpoints;
    if (mailer_.useMxLookup_ || mailer_.relayOrNameServer_.empty()) {
        NoteFailure(outcome_, Stage::Connect, LocalCause::NoServer);
    } else if (!(endpoints = RelayEndpoints(Route(), outcome_)).empty()) {
        TcpConnection connection(cancel_);
        ProbeServer(connection, endpoints, probe);
    }
    probe.outcome = outcome_;
    mailer_.response_ = OutcomeText(outcome_);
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

void SmtpMailer::Probe(ServerProbe& probe, std::stop_token cancel)
{
    SmtpSession(*this, std::move(cancel)).Probe(probe);
}

}  // namespace mailagent
