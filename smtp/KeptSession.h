// A connection one delivery thread keeps open between its messages, so that
// the greeting, EHLO, STARTTLS and AUTH happen once per connection and the
// next message to the same server starts with MAIL FROM.
//
// Invariants:
//  - it is open only between transactions that ended cleanly (the message
//    accepted, or a refusal answered with RSET); a break closes it;
//  - it serves only the server, port, name check and login it was opened
//    with; any other delivery closes it and opens its own;
//  - after kMessagesPerConnection transactions it is closed with QUIT;
//  - with PIPELINING, the line that ends a message's data may be held back
//    to go out in one write with the next message's commands; a held
//    message is settled once that line went out and its reply came, or the
//    connection broke first (then the message was not delivered: the server
//    never saw its end).
#pragma once

#include <cstddef>
#include <ctime>
#include <stop_token>
#include <optional>
#include <string>
#include <vector>

#include "Capabilities.h"
#include "DeliveryOutcome.h"
#include "DialogueTrace.h"
#include "TcpConnection.h"
#include "SmtpReply.h"
#include "Endpoint.h"

namespace mailagent {

// Transactions on one connection before QUIT and a fresh one, so that a
// server's per-connection limits and a long-lived TLS session stay bounded.
inline constexpr std::size_t kMessagesPerConnection = 100;

// What a kept connection was opened for.
struct SessionPeer {
    Endpoint endpoint;
    std::string serverName;  // the name TLS checks; empty for an exchanger
    std::string userName;    // empty when no login was made
    std::string password;  // wiped with the peer

    SessionPeer() = default;
    SessionPeer(const SessionPeer&) = default;
    SessionPeer(SessionPeer&&) = default;
    SessionPeer& operator=(const SessionPeer&) = default;
    SessionPeer& operator=(SessionPeer&&) = default;
    ~SessionPeer();

    bool operator==(const SessionPeer& other) const;
};

class KeptSession {
public:
    // Waits on the connection end when `cancel` is stopped, like a session's.
    explicit KeptSession(std::stop_token cancel);
    // Closes with QUIT when open.
    ~KeptSession();
    KeptSession(const KeptSession&) = delete;
    KeptSession& operator=(const KeptSession&) = delete;

    bool IsOpen() const { return connection_.IsOpen(); }
    // Sends QUIT and reads its reply when open, then closes.
    void Close();

    // For the dialogue: the connection, whether it serves `peer` and has
    // transactions left, and what it learned when it was opened.
    TcpConnection& Connection() { return connection_; }
    bool Serves(const SessionPeer& peer) const;
    void Opened(SessionPeer peer, Capabilities offers);
    // What the server offered in its last EHLO reply on this connection.
    const Capabilities& Offers() const { return offers_; }
    // Counts one transaction; false once the connection has had its share.
    bool CountTransaction();
    // Closes at once without a word, after a break.
    void Drop();

    // The caller allows holding back the end of data while another message
    // waits to follow.
    void AllowHoldingEnd(bool allow) { mayHoldEnd_ = allow; }
    // Allowed, and not the connection's last transaction (which ends with QUIT).
    bool CanHoldEnd() const
    {
        return mayHoldEnd_ && transactions_ + 1 < kMessagesPerConnection;
    }
    bool HoldsEnd() const { return held_.has_value(); }
    // How many messages were held so far: a change tells the caller its
    // message is the one held.
    std::size_t HoldCount() const { return holdCount_; }
    void HoldEnd(DeliveryOutcome outcome, std::vector<std::size_t> offered);
    // Settles the held message with the reply to its end of data, or, with
    // no reply, as broken by `broken`.
    void SettleHeld(const Reply* reply, LocalFailure broken);
    // Sends the held end alone and settles the message with its reply.
    void FlushHeld();
    // The settled message's outcome and response; false when none waits.
    bool TakeSettled(DeliveryOutcome& outcome, std::string& response);

    // What it says outside a message's dialogue (a held end sent alone, the
    // closing QUIT) goes to `trace` (may be null), which must outlive it.
    void SetTrace(DialogueTrace* trace) { trace_ = trace; }

    // When it last carried a message, in the caller's clock.
    void NoteUse(std::time_t now) { lastUse_ = now; }
    std::time_t LastUse() const { return lastUse_; }

private:
    CancelSignal cancel_;
    TcpConnection connection_;
    SessionPeer peer_;
    Capabilities offers_;
    std::size_t transactions_ = 0;
    std::time_t lastUse_ = 0;
    struct Held {
        DeliveryOutcome outcome;
        std::vector<std::size_t> offered;
    };
    std::optional<Held> held_;
    std::optional<DeliveryOutcome> settled_;
    bool mayHoldEnd_ = false;
    std::size_t holdCount_ = 0;
    DialogueTrace* trace_ = nullptr;
};

}  // namespace mailagent
