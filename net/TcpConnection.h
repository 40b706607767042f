// One TCP connection of an SMTP session with time limits and cancellation:
// every wait polls the socket together with the session's cancel signal and
// ends at its deadline, so no step can block for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Socket.h"
#include "TlsSession.h"

namespace mailagent {

using Deadline = std::chrono::steady_clock::time_point;

Deadline DeadlineAfter(std::chrono::milliseconds limit);

// An eventfd that becomes readable, and stays so, once a stop is requested.
class CancelSignal {
public:
    explicit CancelSignal(std::stop_token token);
    ~CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    // -1 when no eventfd could be made; Requested() still answers then.
    int Descriptor() const { return event_; }
    bool Requested() const { return token_.stop_requested(); }
    std::stop_token Token() const { return token_; }

private:
    struct Notify {
        int event;
        void operator()() const noexcept;
    };

    std::stop_token token_;
    int event_;
    std::optional<std::stop_callback<Notify>> callback_;
};

class TcpConnection {
public:
    explicit TcpConnection(const CancelSignal& cancel) : cancel_(cancel) {}
    ~TcpConnection() { Close(); }
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // A new TCP socket of `family` (an Endpoint's); false when none can be created.
    bool Open(int family);
    bool IsOpen() const { return socket_ != kInvalidSocket; }
    // Connects without blocking past `deadline`, with TCP_NODELAY set: every
    // command is one write followed by a read, where Nagle only adds stalls.
    // False on refusal, time-out or cancellation.
    bool Connect(const Endpoint& endpoint, Deadline deadline);
    // Takes over `socket`, connected and non-blocking (ConnectRace's
    // winner), closing whatever this held before.
    void Adopt(SocketHandle socket);
    // The address this end of the connection has; no address when closed.
    Endpoint LocalEndpoint() const;
    const CancelSignal& Cancel() const { return cancel_; }
    // Writes all of `bytes`, continuing partial sends; false on error,
    // time-out or cancellation.
    bool SendAll(std::string_view bytes, Deadline deadline);
    // The same with a limit that starts again with every write that moves
    // data, so a slow but steady reader is no failure (Postfix's data
    // transfer limit); a reader that stops moving fails at `idleLimit`.
    bool SendAllWhileMoving(std::string_view bytes, std::chrono::milliseconds idleLimit);
    // Bytes received but not yet consumed come first; then one receive once
    // the socket is readable. `count` 0 means the peer closed. False on
    // error, time-out or cancellation.
    bool Receive(char* buffer, std::size_t capacity, std::size_t& count, Deadline deadline);
    // Returns bytes read past the end of a reply, to be received again first.
    void Unread(std::string_view bytes);
    // Bytes that came before anything asked for them: left over after a
    // reply, or waiting on the plain socket. A close or an error is not
    // that; the next receive reports it.
    bool HasStrayInput() const;
    // Runs the TLS handshake on the connected socket before `deadline`; from
    // then on SendAll and Receive go through TLS. Plaintext already received
    // and not consumed is dropped, so nothing a man in the middle slipped in
    // before the handshake can pass for a reply after it. False with
    // `reason` set (the library's reason, "timed out" or "cancelled").
    bool StartTls(const TlsPeerCheck& check, Deadline deadline, std::string& reason);
    bool IsEncrypted() const { return tls_ != nullptr; }
    // "TLSv1.3 TLS_AES_256_GCM_SHA384" once encrypted, else empty.
    std::string TlsDescription() const;
    void Close();
    // Why the last call that failed did: "timed out", "cancelled" or the
    // system's reason.
    const std::string& FailureReason() const { return failure_; }

private:
    enum class Direction { In, Out };
    bool WaitFor(Direction direction, Deadline deadline);
    // Waits in the direction a TLS call asked for; false for any other result.
    bool WaitForTls(TlsResult result, Deadline deadline);
    bool SendAllTls(std::string_view bytes, Deadline deadline, std::chrono::milliseconds idleLimit);
    bool SendAllPlain(std::string_view bytes, Deadline deadline,
                      std::chrono::milliseconds idleLimit);
    bool FailWith(std::string reason);
    bool FailWithErrno(int error);
    bool ReceiveTls(char* buffer, std::size_t capacity, std::size_t& count, Deadline deadline);

    const CancelSignal& cancel_;
    SocketHandle socket_ = kInvalidSocket;
    std::string unread_;
    std::unique_ptr<TlsSession> tls_;
    std::string failure_;
};

}  // namespace mailagent
