// The client side of the SMTP dialogue: the recipients grouped by where their
// mail goes, and for each group one transaction with one server after another.
//
// Its parts, one way down: SmtpSession.cpp (Send, the servers tried, the
// kept connection, the transaction and the message text), SessionOpening.cpp
// (connect, greeting, EHLO, STARTTLS, login, probe), Routing (groups and
// endpoints), TransactionEngine (the envelope's states), Judge (what each
// reply or failure means), SmtpChannel (the only reader and writer),
// Capabilities (the EHLO offer), SmtpAuth (the mechanisms).
//
// Invariants:
//  - every stage's send and every reply read ends at that stage's deadline;
//    a time-out or a cancellation breaks the step like a failed receive;
//  - a break (failed send or receive, close, reset, a reply that cannot be
//    parsed) ends the attempt at once: the connection is closed and nothing
//    more is sent on it, so no reply can be taken for another command's;
//  - each reply is read to its last line, so the next read starts with the
//    next reply;
//  - the message text is read, encoded and framed as it is sent, under the
//    SIZE reckoned before the first server; a text whose attachment changed
//    after that goes to no further server, and one under way never gets its
//    end-of-data line;
//  - the outcome holds only typed causes with printable details and
//    printable server replies, never a credential;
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
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Capabilities.h"
#include "DeliveryOutcome.h"
#include "DialogueTrace.h"
#include "Judge.h"
#include "KeptSession.h"
#include "SessionLimits.h"
#include "Routing.h"
#include "SmtpChannel.h"
#include "TcpConnection.h"
#include "TransactionEngine.h"
#include "TransactionPlan.h"
#include "SmtpMailer.h"
#include "ServerProbe.h"
#include "SmtpAuth.h"
#include "SmtpReply.h"
#include "SmtpStage.h"

namespace mailagent {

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
        // No word on the message as a whole: the connection broke (closed
        // without QUIT), the dialogue ended before MAIL FROM, or every
        // recipient was refused on its own (RSET or QUIT sent). Each
        // recipient keeps what its own reply said.
        NoVerdict,
        Refused,    // a server's refusal of the whole transaction; QUIT sent
        Delivered,  // the message was accepted for the recipients it took
        NoSocket,   // no socket could be made; nothing was tried
        Held,       // the text went out; its last line waits for the next message
    };

    bool PassesTestsBeforeNetwork();
    bool PrepareMessage();
    // An attachment changed: this message goes to no server at this attempt.
    DialogueEnd MessageChanged(SmtpChannel& channel, Stage stage);
    bool HasSenderForMessage() const;
    std::string_view ReversePath() const;
    void ProbeServer(TcpConnection& connection, std::vector<Endpoint>& candidates,
                     ServerProbe& probe);
    RouteSettings Route() const;
    void SendGroup(const RecipientGroup& group, TcpConnection& connection);
    // Each takes from `candidates` the endpoints it tried: the one it
    // reached and those that could not be connected to.
    DialogueEnd TryServer(TcpConnection& own, std::vector<Endpoint>& candidates,
                          const std::vector<std::size_t>& offered);
    DialogueEnd TryKept(std::vector<Endpoint>& candidates, const std::vector<std::size_t>& offered);
    DialogueEnd Dialogue(TcpConnection& connection, std::vector<Endpoint>& candidates,
                         const std::vector<std::size_t>& offered, Endpoint& reached);
    DialogueEnd Transaction(SmtpChannel& channel, const std::vector<std::size_t>& offered);
    // What this server is sent of the message, with the recipients it
    // cannot take settled for good.
    TransactionPlan Plan(const std::vector<std::size_t>& offered);
    // The message cannot go to this server: nothing of it is sent.
    DialogueEnd RefuseHere(SmtpChannel& channel, const std::vector<std::size_t>& offered,
                           const LocalFailure& refusal);
    DialogueEnd EndEnvelope(SmtpChannel& channel, const TransactionEngine& engine,
                            EnvelopeStep step, const std::vector<std::size_t>& offered);
    // Notes the break and ends the dialogue without a verdict.
    DialogueEnd Broke(Stage stage, LocalCause cause, std::string detail);
    bool ReadHeldEndReply(SmtpChannel& channel);
    // After an envelope that sends no message text.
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
    // Sends `command` (HELO, STARTTLS); true when the judge accepts its
    // reply. Any other reply gets QUIT.
    bool Expect(SmtpChannel& channel, Stage stage, std::string_view command, bool& broken);
    DialogueEnd SendMessageText(SmtpChannel& channel, const std::vector<std::size_t>& offered);
    void Settle(const std::vector<std::size_t>& offered, DialogueEnd end);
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
    bool noSocket_ = false;
    // All recipients go to one server, so one transaction settles them.
    bool singleGroup_ = false;
    DeliveryOutcome& outcome_;
    // Made before the first server, then the same for every server.
    MessageSource source_;
    MessageForPlan message_;
    bool messageChanged_ = false;
    // The message's 7-bit form for the server of the transaction under way,
    // when that one needs it.
    std::optional<Bytes> sevenBitText_;
    // What the last EHLO reply on this connection offered.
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

}  // namespace mailagent
