// The client side of the SMTP dialogue with one server after another.
//
// Invariants:
//  - every stage's send and every reply read ends at that stage's deadline;
//    a time-out or a cancellation fails the step like a failed receive;
//  - each reply is read to its last line, so the next read starts with the
//    next reply;
//  - `response` holds only fixed texts and server replies, never a credential;
//  - once a server offers STARTTLS, nothing but STARTTLS and the handshake
//    goes out before TLS is up: a failed upgrade ends the attempt;
//  - a configured server must prove its name with a certificate the trust
//    store verifies; MX hosts get encryption without that proof (RFC 7435).
//    Port 465 (or the test's stand-in) speaks TLS from the first byte.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "SessionLimits.h"
#include "SmtpConnection.h"
#include "SmtpMailer.h"

namespace mailagent {

enum class Stage : std::uint8_t {
    Connect,
    Greeting,
    Ehlo,
    Helo,
    MailFrom,
    RcptTo,
    Data,
    Message,
    Quit,
    AuthLogin,
    AuthUser,
    AuthPassword,
    AuthPlain,
    StartTls,
    TlsHandshake,
};

enum class LimitKind : std::uint8_t { Connect, Greeting, Reply, EndOfData };

struct StageInfo {
    Stage stage;
    LimitKind limit;
    std::string_view sendFailure;     // the response when the stage's command is not sent
    std::string_view receiveFailure;  // the response when its reply is not received
    std::string_view description;
};

// One row per stage, in the order of the enum.
inline constexpr std::array<StageInfo, 15> kStages{{
    {Stage::Connect, LimitKind::Connect, "554 Transaction failed: server connect error.", "",
     "connecting to the server"},
    {Stage::Greeting, LimitKind::Greeting, "",
     "554 Transaction failed: server connect response error.", "receiving the greeting"},
    {Stage::Ehlo, LimitKind::Reply, "554 Transaction failed: EHLO send",
     "554 Transaction failed: EHLO receipt", "sending EHLO"},
    {Stage::Helo, LimitKind::Reply, "554 Transaction failed: HELO send",
     "554 Transaction failed: HELO receipt", "sending HELO"},
    {Stage::MailFrom, LimitKind::Reply, "554 MAIL FROM sending error", "554 MAIL FROM receipt error",
     "sending the sender"},
    // A failed RCPT TO receive leaves the last reply received; the dialogue goes on.
    {Stage::RcptTo, LimitKind::Reply, "554 Transaction failed", "", "sending a recipient"},
    {Stage::Data, LimitKind::Reply, "554 DATA send error", "554 DATA, server response error",
     "sending DATA"},
    {Stage::Message, LimitKind::EndOfData, "554 DATA, server response error (actual send)",
     "554 DATA, server response error (actual send)",
     "sending end of data -- message may be sent more than once"},
    {Stage::Quit, LimitKind::Reply, "", "", "sending QUIT"},
    {Stage::AuthLogin, LimitKind::Reply, "554 send failure: \"auth LOGIN\"",
     "554 receive failure: waiting on username question!", "starting AUTH LOGIN"},
    {Stage::AuthUser, LimitKind::Reply, "554 send failure: sending username",
     "554 receive failure: waiting on password question!", "sending the user name"},
    {Stage::AuthPassword, LimitKind::Reply, "554 send failure: sending password",
     "554 receive failure: waiting on auth login response!", "sending the password"},
    {Stage::AuthPlain, LimitKind::Reply, "554 send failure: sending login:plain authentication info",
     "554 receive failure: waiting on auth plain authenticated response!",
     "sending AUTH PLAIN"},
    {Stage::StartTls, LimitKind::Reply, "554 Transaction failed: STARTTLS send",
     "554 Transaction failed: STARTTLS receipt", "asking for STARTTLS"},
    // Implicit TLS and the STARTTLS upgrade alike; the library's reason follows.
    {Stage::TlsHandshake, LimitKind::Connect, "554 Transaction failed: TLS handshake error: ", "",
     "negotiating TLS"},
}};

constexpr const StageInfo& DescribeStage(Stage stage)
{
    return kStages[static_cast<std::size_t>(stage)];
}

static_assert([] {
    for (std::size_t i = 0; i < kStages.size(); ++i) {
        if (static_cast<std::size_t>(kStages[i].stage) != i) return false;
    }
    return true;
}(), "kStages must list the stages in the order of the enum");

// The time limit in force for `stage`.
std::chrono::milliseconds TimeLimit(Stage stage);

// Commands and replies on one open connection, each within its stage's limit.
class SmtpChannel {
public:
    explicit SmtpChannel(SmtpConnection& connection) : connection_(connection) {}

    // Writes all of `bytes`; false on failure, time-out or cancellation.
    bool SendCommand(Stage stage, std::string_view bytes);
    // Reads one whole reply; false on failure, time-out or cancellation.
    bool ReadReply(Stage stage, std::string& text);
    // The same with all of the reply's text kept, not only its first 1023 bytes.
    bool ReadWholeReply(Stage stage, std::string& text);
    // Sends "QUIT\r\n" and, when `readReply`, reads and drops its reply.
    void Quit(bool readReply);
    // The TLS handshake within the handshake's limit; false with `reason` set.
    bool StartTls(const TlsPeerCheck& check, std::string& reason);
    bool IsEncrypted() const { return connection_.IsEncrypted(); }

private:
    SmtpConnection& connection_;
};

// Runs SmtpMailer::Send: the tests before the network, the servers to try,
// and the dialogue with each until one takes the message.
class SmtpSession {
public:
    SmtpSession(SmtpMailer& mailer, std::stop_token cancel);
    void Send();

private:
    bool PassesTestsBeforeNetwork();
    bool CollectEndpoints();
    bool ResolveConfiguredServer();
    bool Attempt(SmtpConnection& connection, const ServerEndpoint& endpoint, const Bytes& message);
    bool Greet(SmtpChannel& channel);
    bool SendEhlo(SmtpChannel& channel, const std::string& ehlo, std::string& ehloReply,
                  std::string& wholeReply);
    bool UpgradeToTls(SmtpChannel& channel);
    bool Handshake(SmtpChannel& channel);
    TlsPeerCheck PeerCheck() const;
    bool ExchangeCommand(SmtpChannel& channel, Stage stage, std::string_view command,
                         std::string_view code);
    void SendRecipients(SmtpChannel& channel);
    bool DeliverMessage(SmtpChannel& channel, const Bytes& message);
    void Fail(std::string_view text);
    void MarkFailedAttempt();

    SmtpMailer& mailer_;
    CancelSignal cancel_;
    std::vector<ServerEndpoint> endpoints_;
    std::string lastReply_;
};

// "EHLO <local host name>\r\n".
std::string EhloCommand();
// The command with CR and LF left out of the address.
std::string MailFromCommand(std::string_view address);
std::string RcptToCommand(std::string_view address);
// True when a line of the EHLO reply is "250-STARTTLS" or "250 STARTTLS",
// in any letter case.
bool OffersStartTls(std::string_view ehloReply);

}  // namespace mailagent
