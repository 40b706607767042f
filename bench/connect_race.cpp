// What the connect race (Happy Eyeballs) adds to the time to a connected
// socket on loopback, next to one plain connect to 127.0.0.1:
//   plain      TcpConnection::Connect to 127.0.0.1
//   race-v6    ConnectRace over [::1, 127.0.0.1], IPv6 answering
//   race-hole  ConnectRace over [::1 that never answers, 127.0.0.1]
//
//     connect_race [ROUNDS]        (default 200; 20 for race-hole)
//
// Prints the median and the 99th percentile of each in microseconds, and
// the added latency (race median minus plain median). Nothing leaves the
// loopback.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ConnectRace.h"
#include "SilentListener.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kDefaultRounds = 200;
constexpr long kHoleRounds = 20;  // each costs the attempt delay
constexpr auto kLimit = std::chrono::seconds(5);

// Accepts and closes at once, on a thread of its own, so the backlog never fills.
class Acceptor {
public:
    explicit Acceptor(const char* loopback)
    {
        const mailagent::Endpoint where = *mailagent::Endpoint::FromLiteral(loopback, 0);
        socket_ = ::socket(where.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::bind(socket_, where.SocketAddress(), where.Length()) != 0 || ::listen(socket_, 128) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            std::perror("connect_race: listen");
            std::exit(2);
        }
        endpoint_ = *mailagent::Endpoint::FromSocketAddress(reinterpret_cast<sockaddr*>(&bound), length);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int peer = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) {
                    ::close(peer);
                }
            }
        });
    }
    ~Acceptor()
    {
        thread_.request_stop();
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
    }
    const mailagent::Endpoint& At() const { return endpoint_; }

private:
    int socket_ = -1;
    mailagent::Endpoint endpoint_;
    std::jthread thread_;
};

struct Figures {
    double median = 0;
    double p99 = 0;
};

Figures Measure(long rounds, const std::function<bool()>& connect)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    for (long i = 0; i < rounds; ++i) {
        const auto began = Clock::now();
        if (!connect()) {
            std::fprintf(stderr, "connect_race: a connect failed\n");
            std::exit(1);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

void Print(const char* name, const Figures& figures, const Figures& plain)
{
    std::printf("%-10s median %9.0f us  p99 %9.0f us  added %9.0f us\n", name, figures.median, figures.p99,
                figures.median - plain.median);
}

}  // namespace

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : kDefaultRounds;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: connect_race [ROUNDS]\n");
        return 2;
    }
    const Acceptor ipv4("127.0.0.1");
    const Acceptor ipv6("::1");
    const mailagent::test::SilentListener hole("::1");
    const mailagent::Endpoint holeAt = *mailagent::Endpoint::FromLiteral("::1", hole.Port());
    std::stop_source stop;
    const mailagent::CancelSignal cancel(stop.get_token());

    const auto plainConnect = [&] {
        mailagent::TcpConnection connection(cancel);
        return connection.Open(ipv4.At().Family()) && connection.Connect(ipv4.At(), mailagent::DeadlineAfter(kLimit));
    };
    const auto race = [&](std::vector<mailagent::Endpoint> endpoints) {
        return [&cancel, endpoints] {
            mailagent::TcpConnection connection(cancel);
            return mailagent::ConnectRace(connection, endpoints, mailagent::DeadlineAfter(kLimit)).winner.has_value();
        };
    };
    const Figures plain = Measure(rounds, plainConnect);
    const Figures working = Measure(rounds, race({ipv6.At(), ipv4.At()}));
    const Figures blackholed = Measure(std::min(rounds, kHoleRounds), race({holeAt, ipv4.At()}));
    Print("plain", plain, plain);
    Print("race-v6", working, plain);
    Print("race-hole", blackholed, plain);
    return 0;
}
