// A connection one delivery thread keeps open between its messages, so that
// the greeting, EHLO, STARTTLS and AUTH happen once per connection and the
// next message to the same server starts with MAIL FROM.
//
// Invariants:
//  - it is open only between transactions that ended cleanly (the message
//    accepted, or a refusal answered with RSET); a break closes it;
//  - it serves only the server, port, name check and login it was opened
//    with; any other delivery closes it and opens its own;
//  - after kMessagesPerConnection transactions it is closed with QUIT.
#pragma once

#include <cstddef>
#include <ctime>
#include <stop_token>
#include <string>

#include "SmtpConnection.h"
#include "Socket.h"

namespace mailagent {

// Transactions on one connection before QUIT and a fresh one, so that a
// server's per-connection limits and a long-lived TLS session stay bounded.
inline constexpr std::size_t kMessagesPerConnection = 100;

// What a kept connection was opened for.
struct SessionPeer {
    ServerEndpoint endpoint{};
    std::string serverName;  // the name TLS checks; empty for an exchanger
    std::string userName;    // empty when no login was made
    std::string password;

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
    SmtpConnection& Connection() { return connection_; }
    bool Serves(const SessionPeer& peer) const;
    void Opened(SessionPeer peer, bool pipelining);
    bool Pipelining() const { return pipelining_; }
    // Counts one transaction; false once the connection has had its share.
    bool CountTransaction();
    // Closes at once without a word, after a break.
    void Drop();

    // When it last carried a message, in the caller's clock.
    void NoteUse(std::time_t now) { lastUse_ = now; }
    std::time_t LastUse() const { return lastUse_; }

private:
    CancelSignal cancel_;
    SmtpConnection connection_;
    SessionPeer peer_;
    bool pipelining_ = false;
    std::size_t transactions_ = 0;
    std::time_t lastUse_ = 0;
};

}  // namespace mailagent
