/*
 * Runs the client side of TLS with OpenSSL over a socket that the caller owns and polls. Begin
 * must come first: it takes a shared SSL_CTX, wires a custom BIO to the socket so that records
 * pass through SendBytes and ReceiveBytes, and sets the peer check. Handshake, Write and Read then
 * each make one OpenSSL call, and Judge turns a result other than success into WantRead,
 * WantWrite, Closed or Failed. After a Want result the caller waits and repeats the call.
 * OpenSSL's error queue belongs to the thread and not to the session, so these operations clear it
 * first.
 */
#include "TlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace mailagent {

namespace {

// OpenSSL's own error texts fit in far less; the buffer only bounds them.
constexpr std::size_t kReasonCapacity = 256;

// Guards the two values below, which tests change while sessions on other threads may read them.
std::mutex testHooksMutex;
std::string testTrustFile;
std::uint16_t implicitTlsPort = kImplicitTlsPort;

std::string TestTrustFile()
{
    std::lock_guard lock(testHooksMutex);
    return testTrustFile;
}

SocketHandle SocketOf(BIO* bio)
{
    return static_cast<SocketHandle>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int WriteThroughSocketLayer(BIO* bio, const char* bytes, int length)
{
    // The retry flag is what makes SSL_get_error answer WANT_WRITE instead of a failure, so one
    // left from an earlier call must not colour a hard error now.
    BIO_clear_retry_flags(bio);
    ssize_t count = 0;
    if (SendBytes(count, SocketOf(bio), bytes, static_cast<std::size_t>(length), 0)) {
        return static_cast<int>(count);
    }
    if (WouldBlock(errno)) {
        BIO_set_retry_write(bio);
    }
    return -1;
}

int ReadThroughSocketLayer(BIO* bio, char* buffer, int capacity)
{
    BIO_clear_retry_flags(bio);
    ssize_t count = 0;
    if (ReceiveBytes(count, SocketOf(bio), buffer, static_cast<std::size_t>(capacity), 0)) {
        return static_cast<int>(count);
    }
    if (WouldBlock(errno)) {
        BIO_set_retry_read(bio);
    }
    return -1;
}

long ControlSocketBio(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/)
{
    // Writes go straight to the socket, so there is never anything to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The one BIO method of the process, made on first use and kept to the end.
BIO_METHOD* SocketLayerBioMethod()
{
    struct MethodFree {
        void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
    };
    // Initialised once even with several threads, as function statics are. A failed BIO_meth_new
    // leaves null for the rest of the process, which Begin tests for.
    static const std::unique_ptr<BIO_METHOD, MethodFree> method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                        "mailagent socket layer");
        if (made != nullptr) {
            BIO_meth_set_write(made, WriteThroughSocketLayer);
            BIO_meth_set_read(made, ReadThroughSocketLayer);
            BIO_meth_set_ctrl(made, ControlSocketBio);
        }
        return std::unique_ptr<BIO_METHOD, MethodFree>(made);
    }();
    return method.get();
}

// An address is checked against the certificate's IP entries, not sent as SNI.
bool IsAddressLiteral(const std::string& name)
{
    return Endpoint::FromLiteral(name, 0).has_value();
}

std::string LibraryReason()
{
    // Looks at the newest entry without removing it. Entries stay until they are cleared, so an
    // operation that did not clear first could report an older failure.
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        return "no reason given";
    }
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
        return reason;
    }
    std::array<char, kReasonCapacity> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

using ContextPointer = std::unique_ptr<SSL_CTX, TlsContextFree>;

bool LoadTrustStore(SSL_CTX* context, const std::string& extraFile, std::string& reason)
{
    // The extra file adds to the system's trusted certificates and does not replace them; an empty
    // name adds nothing.
    if (SSL_CTX_set_default_verify_paths(context) != 1 ||
        (!extraFile.empty() &&
         SSL_CTX_load_verify_locations(context, extraFile.c_str(), nullptr) != 1)) {
        reason = LibraryReason();
        return false;
    }
    return true;
}

ContextPointer MakeContext(bool verify, const std::string& extraTrustFile, std::string& reason)
{
    ContextPointer context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        reason = LibraryReason();
        return nullptr;
    }
    if (verify && !LoadTrustStore(context.get(), extraTrustFile, reason)) {
        return nullptr;
    }
    return context;
}

// Loading the system's trust store parses every CA certificate in it, some
// 30 ms a time, so one context of each kind serves every session of the
// process (OpenSSL lets sessions on several threads share one).
class SharedContexts {
public:
    // A new reference to the context for `verify`, or null with `reason`.
    SSL_CTX* Acquire(bool verify, std::string& reason)
    {
        // Read before `mutex_` is taken, so that the two mutexes are never held together and no
        // lock order has to be kept.
        const std::string trustFile = verify ? TestTrustFile() : std::string();
        std::lock_guard lock(mutex_);
        ContextPointer& context = verify ? verifying_ : opportunistic_;
        if (!context || (verify && trustFile != verifyingTrustFile_)) {
            // Built aside first: on failure the old context stays in place and the next call tries
            // again.
            ContextPointer made = MakeContext(verify, trustFile, reason);
            if (!made) {
                return nullptr;
            }
            context = std::move(made);
            if (verify) {
                verifyingTrustFile_ = trustFile;
            }
        }
        // The caller gets its own reference, so a session keeps its context when a changed trust
        // file later replaces the shared one. The count is raised while the lock still bars that
        // replacement.
        SSL_CTX_up_ref(context.get());
        return context.get();
    }

private:
    std::mutex mutex_;
    ContextPointer verifying_;
    ContextPointer opportunistic_;
    std::string verifyingTrustFile_;  // the test-only file `verifying_` trusts
};

SharedContexts& Contexts()
{
    // OpenSSL is set up first, so that its clean-up at exit runs after the
    // contexts are freed, never before.
    [[maybe_unused]] static const bool initialised = OPENSSL_init_ssl(0, nullptr) == 1;
    static SharedContexts contexts;
    return contexts;
}

}  // namespace

bool UsesImplicitTls(std::uint16_t port)
{
    std::lock_guard lock(testHooksMutex);
    return port == implicitTlsPort;
}

void TlsContextFree::operator()(ssl_ctx_st* context) const
{
    SSL_CTX_free(context);
}

void TlsSession::SslFree::operator()(ssl_st* ssl) const
{
    // This also frees the BIO passed to SSL_set_bio, but not the socket: the BIO holds only its
    // number, and TcpConnection::Close closes it afterwards.
    SSL_free(ssl);
}

TlsSession::TlsSession() = default;
TlsSession::~TlsSession() = default;

bool TlsSession::Begin(SocketHandle socket, const TlsPeerCheck& check)
{
    ERR_clear_error();
    reason_.clear();
    context_.reset(Contexts().Acquire(check.verify, reason_));
    BIO_METHOD* method = SocketLayerBioMethod();
    if (!context_ || method == nullptr) {
        if (reason_.empty()) {
            reason_ = LibraryReason();
        }
        return false;
    }
    ssl_.reset(SSL_new(context_.get()));
    BIO* bio = ssl_ ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        reason_ = LibraryReason();
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    // The session takes over the BIO for both directions, and one reference covers the pair, so it
    // must not be freed here.
    SSL_set_bio(ssl_.get(), bio, bio);
    // SMTP replies end themselves; a close without close_notify is a close.
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let Write return after one record, so SendAllTls sees progress and can
    // restart its idle limit. The moving buffer mode lets a repeated write pass another address
    // for the same bytes.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!CheckPeer(check)) {
        reason_ = LibraryReason();
        return false;
    }
    SSL_set_connect_state(ssl_.get());
    return true;
}

bool TlsSession::CheckPeer(const TlsPeerCheck& check)
{
    if (!check.verify) {
        SSL_set_verify(ssl_.get(), SSL_VERIFY_NONE, nullptr);
        return true;
    }
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr);
    if (IsAddressLiteral(check.serverName)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), check.serverName.c_str()) == 1;
    }
    return SSL_set_tlsext_host_name(ssl_.get(), check.serverName.c_str()) == 1 &&
           SSL_set1_host(ssl_.get(), check.serverName.c_str()) == 1;
}

TlsResult TlsSession::Judge(int result)
{
    // Has to follow the OpenSSL call directly: SSL_get_error also reads the error queue, and a
    // branch below reads errno, which other calls could change.
    const int error = SSL_get_error(ssl_.get(), result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return TlsResult::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return TlsResult::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        reason_ = "the server closed the connection";
        return TlsResult::Closed;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_last_error() != 0) {
            reason_ = LibraryReason();
        } else {
            reason_ = errno != 0 ? std::strerror(errno) : "the connection failed";
        }
        return TlsResult::Failed;
    default:
        break;
    }
    reason_ = LibraryReason();
    // The queue only says that verification failed, the verdict says why: "certificate verify
    // failed (certificate has expired)".
    const long verdict = SSL_get_verify_result(ssl_.get());
    if (verdict != X509_V_OK) {
        reason_ += " (";
        reason_ += X509_verify_cert_error_string(verdict);
        reason_ += ")";
    }
    return TlsResult::Failed;
}

TlsResult TlsSession::Handshake()
{
    ERR_clear_error();
    const int result = SSL_connect(ssl_.get());
    if (result == 1) {
        return TlsResult::Done;
    }
    const TlsResult judged = Judge(result);
    // A close before the handshake is done gives no usable session. As Failed it makes StartTls
    // pass on the reason instead of waiting.
    return judged == TlsResult::Closed ? TlsResult::Failed : judged;
}

TlsResult TlsSession::Write(std::string_view bytes, std::size_t& written)
{
    ERR_clear_error();
    written = 0;
    const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
    return result == 1 ? TlsResult::Done : Judge(result);
}

TlsResult TlsSession::Read(char* buffer, std::size_t capacity, std::size_t& count)
{
    ERR_clear_error();
    count = 0;
    const int result = SSL_read_ex(ssl_.get(), buffer, capacity, &count);
    return result == 1 ? TlsResult::Done : Judge(result);
}

std::string TlsSession::Protocol() const
{
    return ssl_ ? SSL_get_version(ssl_.get()) : "";
}

std::string TlsSession::Cipher() const
{
    const char* name = ssl_ ? SSL_get_cipher_name(ssl_.get()) : nullptr;
    return name != nullptr ? name : "";
}

void TlsSession::Shutdown()
{
    // SSL_shutdown is an error during a handshake, so an unfinished session is dropped without it.
    // One call sends close_notify and does not wait for the server's.
    if (ssl_ && SSL_is_init_finished(ssl_.get())) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
}

ScopedTlsTrustForTesting::ScopedTlsTrustForTesting(std::string caFile)
{
    std::lock_guard lock(testHooksMutex);
    // The former value is kept so that scopes can nest. They must end in reverse order, or the
    // value of a scope already ended would come back. Sessions that already began keep their
    // context.
    previous_ = std::move(testTrustFile);
    testTrustFile = std::move(caFile);
}

ScopedTlsTrustForTesting::~ScopedTlsTrustForTesting()
{
    std::lock_guard lock(testHooksMutex);
    testTrustFile = std::move(previous_);
}

ScopedImplicitTlsPortForTesting::ScopedImplicitTlsPortForTesting(std::uint16_t port)
{
    std::lock_guard lock(testHooksMutex);
    previous_ = implicitTlsPort;
    implicitTlsPort = port;
}

ScopedImplicitTlsPortForTesting::~ScopedImplicitTlsPortForTesting()
{
    std::lock_guard lock(testHooksMutex);
    implicitTlsPort = previous_;
}

}  // namespace mailagent
