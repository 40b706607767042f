// The client side of the SMTP dialogue: the recipients grouped by where their
// mail goes, and for each group one transaction with one server after another.
//
// Invariants:
//  - every stage's send and every reply read ends at that stage's deadline;
//    a time-out or a cancellation breaks the step like a failed receive;
//  - a break (failed send or receive, close, reset, a reply that cannot be
//    parsed) ends the attempt at once: the connection is closed and nothing
//    more is sent on it, so no reply can be taken for another command's;
//  - each reply is read to its last line, so the next read starts with the
//    next reply;
//  - the outcome holds only fixed texts and printable server replies, never
//    a credential;
//  - credentials go only to the configured relay, and only inside TLS or to
//    a server on a loopback address;
//  - once a server offers STARTTLS, nothing but STARTTLS and the handshake
//    goes out before TLS is up: a failed upgrade ends the attempt;
//  - a configured server must prove its name with a certificate the trust
//    store verifies; MX hosts get encryption without that proof (RFC 7435).
//    Port 465 (or the test's stand-in) speaks TLS from the first byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Capabilities.h"
#include "DeliveryOutcome.h"
#include "DialogueTrace.h"
#include "KeptSession.h"
#include "SessionLimits.h"
#include "TcpConnection.h"
#include "SmtpMailer.h"
#include "ServerProbe.h"
#include "SmtpAuth.h"
#include "SmtpReply.h"
#include "SmtpStage.h"

namespace mailagent {

// The time limit in force for `stage`.
std::chrono::milliseconds TimeLimit(Stage stage);

// Commands and replies on one open connection, each within its stage's limit.
// A false result leaves the reason in Cause().
class SmtpChannel {
public:
    // Every line sent and received goes to `trace`, when given, masked.
    explicit SmtpChannel(TcpConnection& connection, DialogueTrace* trace = nullptr)
        : connection_(connection), trace_(trace)
    {
    }

    // Writes all of `bytes`; refuses, as a break, while the server has sent
    // something nobody asked for, which would pass for this command's reply.
    bool SendCommand(Stage stage, std::string_view bytes);
    // Writes the message text, refusing the same way; the end-of-data limit
    // restarts with every write that moves data.
    bool SendMessageText(std::string_view bytes);
    // True, with the cause set, when the server is out of step so.
    bool OutOfStep();
    // Reads one whole reply, its text cut to kReplyTextLimit bytes.
    bool ReadReply(Stage stage, Reply& reply);
    // The same with all of the reply's text kept.
    bool ReadWholeReply(Stage stage, Reply& reply);
    // Sends "QUIT\r\n" and, when `readReply`, reads and drops its reply.
    void Quit(bool readReply);
    // The TLS handshake within the handshake's limit; false with `reason` set.
    bool StartTls(const TlsPeerCheck& check, std::string& reason);
    bool IsEncrypted() const { return connection_.IsEncrypted(); }
    Endpoint LocalEndpoint() const { return connection_.LocalEndpoint(); }
    const std::string& Cause() const { return cause_; }

private:
    void Trace(TraceLine kind, Stage stage, std::string_view bytes);
    void TraceNote(const std::string& text);
    // Traces the reply, or why none came; returns `received`.
    bool TraceReply(bool received, const Reply& reply);
    bool Send(Stage stage, std::string_view bytes);

    TcpConnection& connection_;
    DialogueTrace* trace_;
    std::string cause_;
};

// The reply or fixed text an attempt has reached, noted in `outcome`.
void NoteReply(DeliveryOutcome& outcome, Stage stage, const Reply& reply);
void NoteFixedText(DeliveryOutcome& outcome, Stage stage, std::string text);
// Sends `command` and notes its reply; false, with the stage's failure text
// and the cause noted, when the send or the receive breaks.
bool Exchange(SmtpChannel& channel, Stage stage, std::string_view command,
              DeliveryOutcome& outcome);

// Settles the recipients `offered` in one transaction: each refused at RCPT
// TO for good, and the others by how the transaction ended.
void SettleOffered(DeliveryOutcome& outcome, const std::vector<std::size_t>& offered,
                   bool delivered, bool refused);
// The same once the reply to the end of data came, or with none, the
// attempt broken with `brokenText`.
void SettleEndOfData(DeliveryOutcome& outcome, const std::vector<std::size_t>& offered,
                     const Reply* reply, std::string brokenText);
// The outcome's text as the mailer's response.
std::string ResponseText(const DeliveryOutcome& outcome);

// Runs SmtpMailer::Send: the tests before the network, then each group of
// recipients with the servers for it.
//
// With a kept session: a connection it holds to the same server goes straight
// to MAIL FROM; one that breaks before the message text went out is given up
// and the server tried once more at once on a fresh connection, which is then
// kept. A refused transaction ends with RSET rather than QUIT. With PIPELINING
// offered (RFC 2920), MAIL FROM, every RCPT TO and DATA go in one write and
// their replies are read in order, each judged as it would be alone.
class SmtpSession {
public:
    SmtpSession(SmtpMailer& mailer, std::stop_token cancel, KeptSession* kept = nullptr);
    void Send();
    // Runs SmtpMailer::Probe: connect, EHLO, STARTTLS when offered and the
    // login the settings ask for, then QUIT; no MAIL FROM.
    void Probe(ServerProbe& probe);

private:
    // How one dialogue with one server ended.
    enum class DialogueEnd {
        Broken,     // the connection or a reply broke; closed without QUIT
        Refused,    // a server's refusal of the whole transaction; QUIT sent
        Delivered,  // the message was accepted for the recipients it took
        NoSocket,   // no socket could be made; nothing was tried
        Held,       // the text went out; its last line waits for the next message
    };
    // The recipients (indices into the outcome) that go to the same servers.
    struct Group {
        std::string domain;
        std::vector<std::size_t> members;
    };

    bool PassesTestsBeforeNetwork();
    bool HasSenderForMessage() const;
    std::string_view ReversePath() const;
    void ProbeServer(TcpConnection& connection, std::vector<Endpoint>& candidates,
                     ServerProbe& probe);
    std::vector<Group> GroupRecipients() const;
    void SendGroup(const Group& group, TcpConnection& connection);
    bool CollectEndpoints(const Group& group, std::vector<Endpoint>& endpoints);
    bool ResolveConfiguredServer(std::vector<Endpoint>& endpoints);
    // Each takes from `candidates` the endpoints it tried: the one it
    // reached and those that could not be connected to.
    DialogueEnd TryServer(TcpConnection& own, std::vector<Endpoint>& candidates,
                          const std::vector<std::size_t>& offered);
    DialogueEnd TryKept(std::vector<Endpoint>& candidates, const std::vector<std::size_t>& offered);
    DialogueEnd Dialogue(TcpConnection& connection, std::vector<Endpoint>& candidates,
                         const std::vector<std::size_t>& offered, Endpoint& reached);
    DialogueEnd Transaction(SmtpChannel& channel, const std::vector<std::size_t>& offered);
    DialogueEnd PipelinedTransaction(SmtpChannel& channel,
                                     const std::vector<std::size_t>& offered);
    // Reads the reply to a command sent earlier; false, with the stage's
    // failure text noted, when the receive breaks.
    bool ReadStepReply(SmtpChannel& channel, Stage stage, Reply& reply);
    // The same, and false too at a 421, which is noted.
    bool ReadGroupReply(SmtpChannel& channel, Stage stage, Reply& reply);
    bool ReadHeldEndReply(SmtpChannel& channel);
    // After a pipelined group that sends no message text.
    void LeaveGroupUnsent(SmtpChannel& channel, bool dataOpen);
    // After a refusal: RSET on a kept connection, else QUIT.
    void LeaveAfterRefusal(SmtpChannel& channel);
    SessionPeer PeerFor(const Endpoint& endpoint) const;
    // Races the candidates (Happy Eyeballs); false, with the failure noted,
    // when none connects, and `noSocket_` set when none could be tried.
    bool Connect(TcpConnection& connection, std::vector<Endpoint>& candidates, Endpoint& reached);
    bool Greet(SmtpChannel& channel, const Endpoint& endpoint);
    bool SendEhlo(SmtpChannel& channel, const std::string& ehlo, Reply& wholeReply);
    bool UpgradeToTls(SmtpChannel& channel);
    bool Handshake(SmtpChannel& channel);
    TlsPeerCheck PeerCheck() const;
    bool LogIn(SmtpChannel& channel, const Endpoint& endpoint);
    // Sends `command`; true when its reply has the first digit `expected`.
    // Any other reply gets QUIT.
    bool Expect(SmtpChannel& channel, Stage stage, std::string_view command, int expected,
                bool& broken);
    bool OfferRecipients(SmtpChannel& channel, const std::vector<std::size_t>& offered,
                         std::size_t& accepted);
    DialogueEnd SendMessageText(SmtpChannel& channel, const std::vector<std::size_t>& offered);
    void Settle(const std::vector<std::size_t>& offered, DialogueEnd end);
    std::vector<std::size_t> StillPending(const std::vector<std::size_t>& members) const;
    void NoteGroupEnding(const std::vector<std::size_t>& members, DialogueEnd last);
    void SetResponse();

    SmtpMailer& mailer_;
    CancelSignal cancel_;
    KeptSession* const kept_;
    // The dialogue in progress runs on kept_'s connection.
    bool onKept_ = false;
    // Its connection is between transactions and may carry the next one.
    bool reusable_ = false;
    // A send or a receive broke (as opposed to a refusal).
    bool connectionBroke_ = false;
    bool pipelining_ = false;
    bool noSocket_ = false;
    // All recipients go to one server, so one transaction settles them.
    bool singleGroup_ = false;
    DeliveryOutcome& outcome_;
    Bytes message_;
    // What the last EHLO reply offered.
    Capabilities capabilities_;
    // The last server greeted with 2yz.
    bool greeted_ = false;
    // The ending that explains the message's state: the last group's, or the
    // last one that left a recipient pending.
    DeliveryOutcome ending_;
    bool endingLeftPending_ = false;
};

// What EHLO says: this host's fully qualified name, or, when it has none
// (no dot in it), the address literal of `local`, the connection's own
// address (RFC 5321 4.1.4): never a single label.
std::string EhloName(std::string_view qualifiedHostName, const Endpoint& local);
// "EHLO " EhloName(this host's name as the Message-ID finds it, `local`) CRLF.
std::string EhloCommand(const Endpoint& local);
// The command with CR and LF left out of the address.
std::string MailFromCommand(std::string_view address);
std::string RcptToCommand(std::string_view address);

}  // namespace mailagent
