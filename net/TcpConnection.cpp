/*
 * Drives a non-blocking TCP socket behind calls that look blocking: when an operation cannot go
 * on, WaitFor polls the socket and the cancel eventfd until the deadline, and the operation is
 * tried again. Open or Adopt supplies the socket, and Connect makes an opened one non-blocking.
 * StartTls may then set `tls_`, after which SendAll and Receive take the TLS path. Receive serves
 * `unread_` before it touches the socket or the session.
 */
#include "TcpConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace mailagent {

Deadline DeadlineAfter(std::chrono::milliseconds limit)
{
    return std::chrono::steady_clock::now() + limit;
}

namespace {

int MillisecondsUntil(Deadline deadline)
{
    // Rounded up, since 0.4 ms cut to 0 would make poll time out before the deadline. A deadline
    // already past gives 0, a mere look at what is ready, and the cap of 1 << 30 ms (some 12 days)
    // keeps the count within an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A write that moved data restarts an idle limit; no idle limit keeps the deadline.
void RestartOnProgress(Deadline& deadline, std::chrono::milliseconds idleLimit)
{
    if (idleLimit.count() > 0) {
        deadline = DeadlineAfter(idleLimit);
    }
}

constexpr std::chrono::milliseconds kNoIdleLimit{0};

}  // namespace

// Adds one to the eventfd's counter. TcpConnection only polls the descriptor and never reads it,
// so it stays readable for later waits too.
void CancelSignal::Notify::operator()() const noexcept
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(event, &one, sizeof one);
}

CancelSignal::CancelSignal(std::stop_token token)
    : token_(std::move(token)), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (event_ >= 0) {
        // If a stop was requested before this point, the callback runs right here, so the event is
        // not missed. `event_` must be open by then.
        callback_.emplace(token_, Notify{event_});
    }
}

CancelSignal::~CancelSignal()
{
    // Destroying the callback waits for one running on another thread, so Notify cannot write to a
    // descriptor that is already closed or reused.
    callback_.reset();
    if (event_ >= 0) {
        ::close(event_);
    }
}

bool TcpConnection::Open(int family)
{
    Close();
    return CreateSocket(socket_, family, SOCK_STREAM, 0);
}

void TcpConnection::Adopt(SocketHandle socket)
{
    Close();
    socket_ = socket;
}

Endpoint TcpConnection::LocalEndpoint() const
{
    Endpoint local;
    if (socket_ != kInvalidSocket) {
        LocalAddress(socket_, local);
    }
    return local;
}

bool TcpConnection::FailWith(std::string reason)
{
    failure_ = std::move(reason);
    return false;
}

bool TcpConnection::FailWithErrno(int error)
{
    return FailWith(std::strerror(error));
}

bool TcpConnection::WaitFor(Direction direction, Deadline deadline)
{
    const short events = direction == Direction::In ? POLLIN : POLLOUT;
    // poll skips a negative descriptor, so without an eventfd (-1) the wait still works, but a
    // stop is then noticed only when poll returns.
    std::array<pollfd, 2> fds{pollfd{socket_, events, 0}, pollfd{cancel_.Descriptor(), POLLIN, 0}};
    // A cancel event is not answered inside the loop: it turns once more and this test ends it, so
    // a stop wins over a socket that is ready at the same time.
    while (!cancel_.Requested()) {
        const int ready = ::poll(fds.data(), fds.size(), MillisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return FailWithErrno(errno);
        }
        if (ready == 0) {
            return FailWith("timed out");
        }
        // Errors and hang-ups count as ready: the call that follows reports them.
        if (fds[1].revents == 0 && fds[0].revents != 0) {
            return true;
        }
    }
    return FailWith("cancelled");
}

bool TcpConnection::Connect(const Endpoint& endpoint, Deadline deadline)
{
    const int flags = ::fcntl(socket_, F_GETFL);
    if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (cancel_.Requested()) {
        return FailWith("cancelled");
    }
    if (ConnectSocket(socket_, endpoint)) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return FailWithErrno(errno);
    }
    if (!WaitFor(Direction::Out, deadline)) {
        return false;
    }
    // Writable means only that the attempt has ended, well or badly. SO_ERROR tells which: 0 for a
    // connection, otherwise an errno value such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return FailWithErrno(errno);
    }
    return error == 0 || FailWithErrno(error);
}

bool TcpConnection::WaitForTls(TlsResult result, Deadline deadline)
{
    // TLS can need the opposite direction to the call's own, a write waiting for input for
    // instance, so the result and not the caller picks what to poll for.
    if (result == TlsResult::WantRead) {
        return WaitFor(Direction::In, deadline);
    }
    if (result == TlsResult::WantWrite) {
        return WaitFor(Direction::Out, deadline);
    }
    return FailWith(result == TlsResult::Closed ? "connection closed by the server"
                                                : tls_ ? tls_->FailureReason() : "TLS failure");
}

bool TcpConnection::StartTls(const TlsPeerCheck& check, Deadline deadline, std::string& reason)
{
    unread_.clear();
    // The session stays local until the handshake is done, so a failed one leaves `tls_` as it
    // was.
    auto tls = std::make_unique<TlsSession>();
    if (!tls->Begin(socket_, check)) {
        reason = tls->FailureReason();
        return false;
    }
    while (!cancel_.Requested()) {
        const TlsResult result = tls->Handshake();
        if (result == TlsResult::Done) {
            tls_ = std::move(tls);
            return true;
        }
        if (result == TlsResult::Failed) {
            reason = tls->FailureReason();
            return false;
        }
        // Handshake turns Closed into Failed, so only WantRead and WantWrite get here.
        if (!WaitForTls(result, deadline)) {
            break;
        }
    }
    reason = cancel_.Requested() ? "cancelled" : "timed out";
    return false;
}

bool TcpConnection::SendAllTls(std::string_view bytes, Deadline deadline,
                                std::chrono::milliseconds idleLimit)
{
    while (!bytes.empty()) {
        if (cancel_.Requested()) {
            return FailWith("cancelled");
        }
        std::size_t written = 0;
        const TlsResult result = tls_->Write(bytes, written);
        // A write may take part of the bytes: of 40000, 16384 may go first and 23616 are offered
        // next. After WantRead or WantWrite the same rest is offered again, as OpenSSL requires of
        // a repeated write.
        if (result == TlsResult::Done) {
            bytes.remove_prefix(written);
            RestartOnProgress(deadline, idleLimit);
        } else if (!WaitForTls(result, deadline)) {
            return false;
        }
    }
    return true;
}

bool TcpConnection::ReceiveTls(char* buffer, std::size_t capacity, std::size_t& count,
                                Deadline deadline)
{
    // Decrypted bytes may already wait inside the session, so read before polling.
    while (!cancel_.Requested()) {
        const TlsResult result = tls_->Read(buffer, capacity, count);
        if (result == TlsResult::Done) {
            return true;
        }
        if (result == TlsResult::Closed) {
            count = 0;
            return true;
        }
        if (!WaitForTls(result, deadline)) {
            return false;
        }
    }
    return FailWith("cancelled");
}

bool TcpConnection::SendAllPlain(std::string_view bytes, Deadline deadline,
                                  std::chrono::milliseconds idleLimit)
{
    while (!bytes.empty()) {
        if (cancel_.Requested()) {
            return FailWith("cancelled");
        }
        ssize_t count = 0;
        if (SendBytes(count, socket_, bytes.data(), bytes.size(), 0)) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
            RestartOnProgress(deadline, idleLimit);
        } else if (!WouldBlock(errno)) {
            return FailWithErrno(errno);
        } else if (!WaitFor(Direction::Out, deadline)) {
            return false;
        }
    }
    return true;
}

bool TcpConnection::SendAll(std::string_view bytes, Deadline deadline)
{
    return tls_ ? SendAllTls(bytes, deadline, kNoIdleLimit)
                : SendAllPlain(bytes, deadline, kNoIdleLimit);
}

bool TcpConnection::SendAllWhileMoving(std::string_view bytes, std::chrono::milliseconds idleLimit)
{
    // The first write gets the limit from now, and RestartOnProgress moves it on: with 30 s, data
    // moved at 25 s sets the deadline to 55 s.
    const Deadline deadline = DeadlineAfter(idleLimit);
    return tls_ ? SendAllTls(bytes, deadline, idleLimit)
                : SendAllPlain(bytes, deadline, idleLimit);
}

bool TcpConnection::Receive(char* buffer, std::size_t capacity, std::size_t& count,
                             Deadline deadline)
{
    count = 0;
    if (!unread_.empty()) {
        // Kept bytes are handed out without a wait or a look at the deadline. With 8 kept and a
        // capacity of 5, this call gives 5 and the next one the other 3.
        count = std::min(capacity, unread_.size());
        std::memcpy(buffer, unread_.data(), count);
        unread_.erase(0, count);
        return true;
    }
    if (tls_) {
        return ReceiveTls(buffer, capacity, count, deadline);
    }
    while (WaitFor(Direction::In, deadline)) {
        ssize_t received = 0;
        if (ReceiveBytes(received, socket_, buffer, capacity, 0)) {
            count = static_cast<std::size_t>(received);
            return true;
        }
        if (!WouldBlock(errno)) {
            return FailWithErrno(errno);
        }
    }
    return false;
}

void TcpConnection::Unread(std::string_view bytes)
{
    // Put in front, as these bytes came before what is still kept: "ab" returned while "cd" is
    // kept gives "abcd".
    unread_.insert(0, bytes);
}

bool TcpConnection::HasStrayInput() const
{
    if (!unread_.empty()) {
        return true;
    }
    // Under TLS the socket also carries records that hold no data, such as
    // session tickets; only what the session decrypted counts there.
    if (tls_ || socket_ == kInvalidSocket) {
        return false;
    }
    // Asked without a receive, which would take a pending reset's error
    // from the next send.
    int waiting = 0;
    return ::ioctl(socket_, FIONREAD, &waiting) == 0 && waiting > 0;
}

void TcpConnection::Close()
{
    unread_.clear();
    if (tls_) {
        // The close_notify needs the socket still open, so TLS goes first. A second Close finds
        // nothing left to do, which lets the destructor, Open and Adopt call it at will.
        tls_->Shutdown();
        tls_.reset();
    }
    if (socket_ != kInvalidSocket) {
        CloseSocket(socket_);
    }
}

std::string TcpConnection::TlsDescription() const
{
    return tls_ ? tls_->Protocol() + " " + tls_->Cipher() : std::string();
}

}  // namespace mailagent
