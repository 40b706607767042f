#include "ConnectRace.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mailagent {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    SocketHandle socket = kInvalidSocket;
    std::size_t attempt = 0;  // into RaceResult::attempts
};

int MillisecondsUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

class Race {
public:
    Race(std::span<const Endpoint> endpoints, Deadline deadline, std::chrono::milliseconds delay,
         const CancelSignal& cancel)
        : endpoints_(endpoints), deadline_(deadline), delay_(delay), cancel_(cancel)
    {
    }
    ~Race()
    {
        for (Pending& pending : pending_) {
            CloseSocket(pending.socket);
        }
    }
    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;

    // The winner's socket, or kInvalidSocket.
    SocketHandle Run();
    RaceResult& Result() { return result_; }

private:
    bool MayStartNext(Clock::time_point now) const
    {
        return next_ < endpoints_.size() && (pending_.empty() || now >= nextStart_);
    }
    // Starts the next endpoint's attempt; its socket when it connected at once.
    SocketHandle StartNext();
    // Polls the pending attempts until one settles, the next may start, the
    // deadline or a stop; the winner's socket, or kInvalidSocket.
    SocketHandle Wait();
    SocketHandle Settle(std::size_t position);
    void Fail(std::size_t attempt, std::string reason);
    void FailAllPending(const std::string& reason);
    void EndWithout(const std::string& reason);
    SocketHandle Win(std::size_t position);

    std::span<const Endpoint> endpoints_;
    Deadline deadline_;
    std::chrono::milliseconds delay_;
    const CancelSignal& cancel_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point nextStart_ = start_;
    std::size_t next_ = 0;
    std::vector<Pending> pending_;
    RaceResult result_;
};

void Race::Fail(std::size_t attempt, std::string reason)
{
    result_.attempts[attempt].end = ConnectAttempt::End::kFailed;
    result_.attempts[attempt].reason = std::move(reason);
}

void Race::FailAllPending(const std::string& reason)
{
    for (Pending& pending : pending_) {
        Fail(pending.attempt, reason);
        CloseSocket(pending.socket);
    }
    pending_.clear();
}

// A race ended before it started still tells why, against the first
// endpoint, so that a caller trying the list in turn moves through it.
void Race::EndWithout(const std::string& reason)
{
    if (result_.attempts.empty() && next_ < endpoints_.size()) {
        ConnectAttempt attempt;
        attempt.index = next_++;
        attempt.reason = reason;
        result_.attempts.push_back(attempt);
        return;
    }
    FailAllPending(reason);
}

SocketHandle Race::Win(std::size_t position)
{
    const Pending winner = pending_[position];
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(position));
    result_.attempts[winner.attempt].end = ConnectAttempt::End::kConnected;
    result_.winner = result_.attempts[winner.attempt].index;
    for (Pending& other : pending_) {
        result_.attempts[other.attempt].end = ConnectAttempt::End::kAbandoned;
        CloseSocket(other.socket);
    }
    pending_.clear();
    return winner.socket;
}

SocketHandle Race::StartNext()
{
    const std::size_t index = next_++;
    const Endpoint& endpoint = endpoints_[index];
    ConnectAttempt attempt;
    attempt.index = index;
    attempt.startedAfter = Clock::now() - start_;
    result_.attempts.push_back(attempt);
    const std::size_t number = result_.attempts.size() - 1;
    nextStart_ = Clock::now() + delay_;

    Pending pending{kInvalidSocket, number};
    if (!CreateSocket(pending.socket, endpoint.Family(), SOCK_STREAM, 0)) {
        Fail(number, std::strerror(errno));
        result_.attempts[number].noSocket = true;
        nextStart_ = Clock::now();
        return kInvalidSocket;
    }
    const int flags = ::fcntl(pending.socket, F_GETFL);
    const int on = 1;
    // Every command is one write followed by a read, where Nagle only adds stalls.
    if (flags < 0 || ::fcntl(pending.socket, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::setsockopt(pending.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        Fail(number, std::strerror(errno));
        CloseSocket(pending.socket);
        nextStart_ = Clock::now();
        return kInvalidSocket;
    }
    pending_.push_back(pending);
    if (ConnectSocket(pending.socket, endpoint)) {
        return Win(pending_.size() - 1);
    }
    if (errno != EINPROGRESS) {
        // Refused or unreachable at once: the next one need not wait.
        Fail(number, std::strerror(errno));
        CloseSocket(pending_.back().socket);
        pending_.pop_back();
        nextStart_ = Clock::now();
    }
    return kInvalidSocket;
}

SocketHandle Race::Settle(std::size_t position)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(pending_[position].socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error == 0) {
        return Win(position);
    }
    Fail(pending_[position].attempt, std::strerror(error));
    CloseSocket(pending_[position].socket);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(position));
    nextStart_ = Clock::now();
    return kInvalidSocket;
}

SocketHandle Race::Wait()
{
    std::vector<pollfd> watched;
    watched.reserve(pending_.size() + 1);
    for (const Pending& pending : pending_) {
        watched.push_back({pending.socket, POLLOUT, 0});
    }
    watched.push_back({cancel_.Descriptor(), POLLIN, 0});
    const Clock::time_point wake = next_ < endpoints_.size() ? std::min(deadline_, nextStart_) : deadline_;
    const int ready = ::poll(watched.data(), watched.size(), MillisecondsUntil(wake));
    if (ready < 0 && errno != EINTR) {
        FailAllPending(std::strerror(errno));  // the wait itself is broken: nothing pending can settle
        return kInvalidSocket;
    }
    if (ready <= 0) {
        return kInvalidSocket;  // woken to start the next, at the deadline, or EINTR: the loop decides
    }
    // From the last so that erasing keeps the earlier positions.
    for (std::size_t position = pending_.size(); position-- > 0;) {
        if (watched[position].revents == 0) {
            continue;
        }
        if (const SocketHandle winner = Settle(position); winner != kInvalidSocket) {
            return winner;
        }
    }
    return kInvalidSocket;
}

SocketHandle Race::Run()
{
    for (;;) {
        if (cancel_.Requested()) {
            EndWithout("cancelled");
            return kInvalidSocket;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline_) {
            EndWithout("timed out");
            return kInvalidSocket;
        }
        if (MayStartNext(now)) {
            if (const SocketHandle winner = StartNext(); winner != kInvalidSocket) {
                return winner;
            }
            continue;
        }
        if (pending_.empty()) {
            return kInvalidSocket;  // every endpoint tried and failed
        }
        if (const SocketHandle winner = Wait(); winner != kInvalidSocket) {
            return winner;
        }
    }
}

}  // namespace

RaceResult ConnectRace(TcpConnection& connection, std::span<const Endpoint> endpoints, Deadline deadline,
                       std::chrono::milliseconds attemptDelay)
{
    Race race(endpoints, deadline, attemptDelay, connection.Cancel());
    const SocketHandle winner = race.Run();
    if (winner != kInvalidSocket) {
        connection.Adopt(winner);
    } else {
        connection.Close();
    }
    return std::move(race.Result());
}

}  // namespace mailagent
