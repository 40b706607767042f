// TLS (OpenSSL 3) over one connected, non-blocking TCP socket, client side.
// The record layer reads and writes through the socket layer's ReceiveBytes
// and SendBytes, so a server that hangs up never raises SIGPIPE here either.
// Every operation returns at once; the caller waits on the socket for the
// direction the result names and calls again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Socket.h"

struct ssl_st;
struct ssl_ctx_st;

namespace mailagent {

// What the server's certificate must prove.
struct TlsPeerCheck {
    // True: the chain must verify against the trust store and the
    // certificate must name `serverName`. False: encryption only (RFC 7435
    // opportunistic TLS), the certificate is not looked at.
    bool verify = true;
    // Host name or literal IPv4 address the certificate must match; it is
    // also sent as SNI when it is a name.
    std::string serverName;
};

enum class TlsResult { Done, WantRead, WantWrite, Closed, Failed };

// Frees an SSL_CTX; the one deleter of the shared contexts and the sessions' references.
struct TlsContextFree {
    void operator()(ssl_ctx_st* context) const;
};

class TlsSession {
public:
    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Prepares a client session on `socket` with the system's trust store
    // (OpenSSL's default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR
    // apply) plus any test-only CA file. False, with FailureReason() set,
    // when the library cannot set it up.
    bool Begin(SocketHandle socket, const TlsPeerCheck& check);
    // One step of the handshake; Done once it is complete and the peer is
    // proven as the check asked.
    TlsResult Handshake();
    // Writes from `bytes`; Done with `written` > 0 when some went out.
    TlsResult Write(std::string_view bytes, std::size_t& written);
    // Reads into `buffer`; Done with `count` > 0, Closed when the peer ended
    // the session or the connection.
    TlsResult Read(char* buffer, std::size_t capacity, std::size_t& count);
    // Sends close_notify without waiting for the peer's.
    void Shutdown();
    // After the handshake: the protocol ("TLSv1.3") and the cipher suite.
    std::string Protocol() const;
    std::string Cipher() const;

    // Why the last operation failed: the certificate check's verdict or the
    // library's reason, never any application data.
    const std::string& FailureReason() const { return reason_; }

private:
    bool CheckPeer(const TlsPeerCheck& check);
    TlsResult Judge(int result);

    struct SslFree {
        void operator()(ssl_st* ssl) const;
    };

    std::unique_ptr<ssl_ctx_st, TlsContextFree> context_;
    std::unique_ptr<ssl_st, SslFree> ssl_;
    std::string reason_;
};

// Port 465 speaks TLS from the first byte (RFC 8314 section 3.3).
inline constexpr std::uint16_t kImplicitTlsPort = 465;

// True when connections to `port` (host order) start with the handshake.
bool UsesImplicitTls(std::uint16_t port);

// Test-only: while alive, `caFile` is trusted in addition to the system's
// store. Not a setting; production code never calls it.
class ScopedTlsTrustForTesting {
public:
    explicit ScopedTlsTrustForTesting(std::string caFile);
    ~ScopedTlsTrustForTesting();
    ScopedTlsTrustForTesting(const ScopedTlsTrustForTesting&) = delete;
    ScopedTlsTrustForTesting& operator=(const ScopedTlsTrustForTesting&) = delete;

private:
    std::string previous_;
};

// Test-only: while alive, `port` (host order) is treated as the implicit-TLS
// port instead of 465, so a test's ephemeral port can stand in for it.
class ScopedImplicitTlsPortForTesting {
public:
    explicit ScopedImplicitTlsPortForTesting(std::uint16_t port);
    ~ScopedImplicitTlsPortForTesting();
    ScopedImplicitTlsPortForTesting(const ScopedImplicitTlsPortForTesting&) = delete;
    ScopedImplicitTlsPortForTesting& operator=(const ScopedImplicitTlsPortForTesting&) = delete;

private:
    std::uint16_t previous_;
};

}  // namespace mailagent
