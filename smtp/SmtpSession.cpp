#include "SmtpSession.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "SmtpReply.h"

namespace mailagent {

namespace {

constexpr std::string_view kNoRecipient =
    "451 Requested action aborted: local error: No recipient address given";
constexpr std::string_view kNoSender =
    "451 Requested action aborted: local error: No sender address given";
constexpr std::string_view kNoServer =
    "451 Requested action aborted: local error: No SMTP/name server/smtp server";
constexpr std::string_view kNoMxRecords = "451 Requested action aborted: No MX records ascertained";
constexpr std::string_view kNoHostEntry = "451 Requested action aborted: local error in processing";
constexpr std::string_view kNoSocket = "451 Requested action aborted: socket function error";
constexpr std::string_view kAuthWithoutEsmtp =
    "554 possibly trying to use AUTH without ESMTP server, ERROR!";

constexpr std::string_view kFailedAfterSuccessReply = "554 Transaction failed: ";

// The host-name query's buffer, as large as the reply buffer.
constexpr std::size_t kHostNameCapacity = 1024;
// Said in EHLO when the machine cannot name itself.
constexpr std::string_view kPlaceholderHostName = "localhost";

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

std::string LocalHostName()
{
    std::array<char, kHostNameCapacity> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
        return std::string(kPlaceholderHostName);
    }
    return name.data();
}

constexpr std::string_view kStartTlsCommand = "STARTTLS\r\n";
constexpr std::string_view kReadyForTls = "220";
constexpr std::string_view kStartTlsKeyword = "STARTTLS";
// "250" and the separator before a line's keyword.
constexpr std::size_t kEhloLineHead = 4;

bool IsStartTlsLine(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    if (line.size() != kEhloLineHead + kStartTlsKeyword.size() || !HasCode(line, "250") ||
        (line[kEhloLineHead - 1] != '-' && line[kEhloLineHead - 1] != ' ')) {
        return false;
    }
    return std::equal(kStartTlsKeyword.begin(), kStartTlsKeyword.end(),
                      line.begin() + kEhloLineHead, [](char keyword, char c) {
                          return keyword == std::toupper(static_cast<unsigned char>(c));
                      });
}

std::string HeloCommand(std::string ehlo)
{
    ehlo[0] = 'H';
    ehlo[1] = 'E';
    return ehlo;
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

std::string MailFromCommand(std::string_view address)
{
    return "MAIL FROM:<" + WithoutLineBreaks(address) + ">\r\n";
}

std::string RcptToCommand(std::string_view address)
{
    return "RCPT TO: <" + WithoutLineBreaks(address) + ">\r\n";
}

bool OffersStartTls(std::string_view ehloReply)
{
    while (!ehloReply.empty()) {
        const std::size_t end = ehloReply.find('\n');
        if (IsStartTlsLine(ehloReply.substr(0, end))) {
            return true;
        }
        ehloReply.remove_prefix(end == std::string_view::npos ? ehloReply.size() : end + 1);
    }
    return false;
}

bool SmtpChannel::StartTls(const TlsPeerCheck& check, std::string& reason)
{
    return connection_.StartTls(check, DeadlineAfter(TimeLimit(Stage::TlsHandshake)), reason);
}

bool SmtpChannel::SendCommand(Stage stage, std::string_view bytes)
{
    return connection_.SendAll(bytes, DeadlineAfter(TimeLimit(stage)));
}

bool SmtpChannel::ReadReply(Stage stage, std::string& text)
{
    return mailagent::ReadReply(connection_, DeadlineAfter(TimeLimit(stage)), text);
}

bool SmtpChannel::ReadWholeReply(Stage stage, std::string& text)
{
    return mailagent::ReadReply(connection_, DeadlineAfter(TimeLimit(stage)), text,
                                kReplyLengthLimit);
}

void SmtpChannel::Quit(bool readReply)
{
    std::string discarded;
    if (SendCommand(Stage::Quit, "QUIT\r\n") && readReply) {
        ReadReply(Stage::Quit, discarded);
    }
}

SmtpSession::SmtpSession(SmtpMailer& mailer, std::stop_token cancel)
    : mailer_(mailer), cancel_(std::move(cancel))
{
}

void SmtpSession::Fail(std::string_view text)
{
    mailer_.response_.assign(text);
}

bool SmtpSession::PassesTestsBeforeNetwork()
{
    if (mailer_.recipients_.empty()) {
        Fail(kNoRecipient);
    } else if (mailer_.senderAddress_.empty()) {
        Fail(kNoSender);
    } else if (mailer_.server_.empty()) {
        Fail(kNoServer);
    } else {
        return true;
    }
    return false;
}

bool SmtpSession::ResolveConfiguredServer()
{
    ServerEndpoint endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = mailer_.port_;
    // A literal address needs no look-up, and a reverse look-up could only fail.
    if (::inet_pton(AF_INET, mailer_.server_.c_str(), &endpoint.sin_addr) == 1) {
        endpoints_.push_back(endpoint);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(mailer_.server_.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    endpoint.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    endpoints_.push_back(endpoint);
    return true;
}

bool SmtpSession::CollectEndpoints()
{
    if (mailer_.useMxLookup_) {
        if (!mailer_.LookupMailExchangers(endpoints_, cancel_.Token())) {
            Fail(kNoMxRecords);
            return false;
        }
        return true;
    }
    if (!ResolveConfiguredServer()) {
        Fail(kNoHostEntry);
        return false;
    }
    return true;
}

void SmtpSession::Send()
{
    mailer_.response_.clear();
    mailer_.credentialsSentInClear_ = false;
    if (!PassesTestsBeforeNetwork() || !CollectEndpoints()) {
        return;
    }
    SmtpConnection connection(cancel_);
    if (!connection.Open()) {
        Fail(kNoSocket);
        return;
    }
    if (endpoints_.empty()) {
        Fail(kNoMxRecords);
        return;
    }
    const Bytes message = mailer_.MessageText();
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        if (i > 0 && !connection.Open()) {
            Fail(kNoSocket);
            return;
        }
        if (Attempt(connection, endpoints_[i], message)) {
            return;
        }
        MarkFailedAttempt();
        connection.Close();
    }
}

// The caller reads "250" as delivered, so a failed attempt whose last reply
// carries 250 (DATA or AUTH answered out of turn) must not read that way.
void SmtpSession::MarkFailedAttempt()
{
    if (HasCode(mailer_.response_, "250")) {
        mailer_.response_.insert(0, kFailedAfterSuccessReply);
    }
}

bool SmtpSession::Attempt(SmtpConnection& connection, const ServerEndpoint& endpoint,
                          const Bytes& message)
{
    if (!connection.Connect(endpoint, DeadlineAfter(TimeLimit(Stage::Connect)))) {
        Fail(DescribeStage(Stage::Connect).sendFailure);
        return false;
    }
    SmtpChannel channel(connection);
    if (UsesImplicitTls(mailer_.GetPortHostOrder()) && !Handshake(channel)) {
        return false;
    }
    if (!Greet(channel)) {
        return false;
    }
    if (!ExchangeCommand(channel, Stage::MailFrom, MailFromCommand(mailer_.senderAddress_), "250")) {
        return false;
    }
    SendRecipients(channel);
    return ExchangeCommand(channel, Stage::Data, "DATA\r\n", "354") &&
           DeliverMessage(channel, message);
}

// The greeting, EHLO (or HELO), STARTTLS when offered, and the login; true
// when MAIL FROM may follow.
bool SmtpSession::Greet(SmtpChannel& channel)
{
    std::string reply;
    if (!channel.ReadReply(Stage::Greeting, reply)) {
        Fail(DescribeStage(Stage::Greeting).receiveFailure);
        return false;
    }
    lastReply_ = reply;
    const std::string ehlo = EhloCommand();
    std::string ehloReply;
    std::string wholeReply;
    if (!SendEhlo(channel, ehlo, ehloReply, wholeReply)) {
        return false;
    }
    // Once offered, encryption is not optional: a failed upgrade ends the
    // attempt rather than letting credentials or mail go in the clear. The
    // offer is looked for in the whole reply, as a long one may name it late.
    if (HasCode(wholeReply, "250") && !channel.IsEncrypted() && OffersStartTls(wholeReply)) {
        if (!UpgradeToTls(channel) || !SendEhlo(channel, ehlo, ehloReply, wholeReply)) {
            return false;
        }
    }
    if (!HasCode(ehloReply, "250")) {
        if (mailer_.useAuth_) {
            Fail(kAuthWithoutEsmtp);
            return false;
        }
        if (!ExchangeCommand(channel, Stage::Helo, HeloCommand(ehlo), "250")) {
            return false;
        }
    }
    return !mailer_.useAuth_ || mailer_.Authenticate(ehloReply, channel);
}

// The reply's first 1023 bytes become the response and the EHLO reply, as
// for every other reply; `wholeReply` keeps all of it.
bool SmtpSession::SendEhlo(SmtpChannel& channel, const std::string& ehlo, std::string& ehloReply,
                           std::string& wholeReply)
{
    if (!channel.SendCommand(Stage::Ehlo, ehlo)) {
        Fail(DescribeStage(Stage::Ehlo).sendFailure);
        return false;
    }
    if (!channel.ReadWholeReply(Stage::Ehlo, wholeReply)) {
        Fail(DescribeStage(Stage::Ehlo).receiveFailure);
        return false;
    }
    ehloReply = CapReplyText(wholeReply);
    mailer_.response_ = ehloReply;
    lastReply_ = ehloReply;
    return true;
}

// STARTTLS and the handshake; a refusal leaves the server's reply, then QUIT.
bool SmtpSession::UpgradeToTls(SmtpChannel& channel)
{
    return ExchangeCommand(channel, Stage::StartTls, kStartTlsCommand, kReadyForTls) &&
           Handshake(channel);
}

bool SmtpSession::Handshake(SmtpChannel& channel)
{
    std::string reason;
    if (channel.StartTls(PeerCheck(), reason)) {
        return true;
    }
    Fail(std::string(DescribeStage(Stage::TlsHandshake).sendFailure) + reason);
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

// Sends `command` and reads its reply into the response; QUIT follows a
// reply without `code`.
bool SmtpSession::ExchangeCommand(SmtpChannel& channel, Stage stage, std::string_view command,
                                  std::string_view code)
{
    const StageInfo& info = DescribeStage(stage);
    if (!channel.SendCommand(stage, command)) {
        Fail(info.sendFailure);
        return false;
    }
    std::string reply;
    if (!channel.ReadReply(stage, reply)) {
        Fail(info.receiveFailure);
        return false;
    }
    mailer_.response_ = reply;
    lastReply_ = std::move(reply);
    if (!HasCode(lastReply_, code)) {
        channel.Quit(true);
        return false;
    }
    return true;
}

// Every recipient gets its RCPT TO whatever the previous one's fate; a
// refused one shows in the reply to DATA.
void SmtpSession::SendRecipients(SmtpChannel& channel)
{
    for (const Recipient& recipient : mailer_.recipients_) {
        if (!channel.SendCommand(Stage::RcptTo, RcptToCommand(recipient.address))) {
            Fail(DescribeStage(Stage::RcptTo).sendFailure);
            continue;
        }
        std::string reply;
        if (!channel.ReadReply(Stage::RcptTo, reply)) {
            mailer_.response_ = lastReply_;
            continue;
        }
        mailer_.response_ = reply;
        lastReply_ = std::move(reply);
    }
}

bool SmtpSession::DeliverMessage(SmtpChannel& channel, const Bytes& message)
{
    const StageInfo& info = DescribeStage(Stage::Message);
    std::string reply;
    if (!channel.SendCommand(Stage::Message, message)) {
        Fail(info.sendFailure);
        return false;
    }
    if (!channel.ReadReply(Stage::Message, reply)) {
        Fail(info.receiveFailure);
        return false;
    }
    mailer_.response_ = reply;
    channel.Quit(true);
    return HasCode(reply, "250");
}

void SmtpMailer::Send(std::stop_token cancel)
{
    SmtpSession(*this, std::move(cancel)).Send();
}

}  // namespace mailagent
