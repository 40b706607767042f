// Drain time of a backlog: spools N small messages at once into an agent that
// delivers to 127.0.0.1:PORT and waits until every one is delivered.
//
//     agent_drain PORT [COUNT] [LIMIT_SECONDS] [--connections N] [--auth USER:PASSWORD]
//
// --auth logs in with AUTH LOGIN (after STARTTLS when the server offers it;
// SSL_CERT_FILE names the CA then). Prints one line
// "agent: COUNT messages in S s: R msg/s". Exit status 0 when all were
// delivered, 1 when the limit ran out or a message failed, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "MailTransportAgent.h"
#include "agent_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDefaultCount = 1000;
// Generous: the whole backlog drains in about a second when all is well.
constexpr long kDefaultLimitSeconds = 120;
// Undelivered messages named when the drain fails.
constexpr int kNamedAtMost = 10;
// How often the status table is looked at; short next to the drain time.
constexpr auto kStatusPoll = std::chrono::milliseconds(2);

bool ParseNumber(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= low && value <= high;
}

// True once every id from `first` to `last` reads delivered; `failed` is set
// when one reads failed.
bool AllDelivered(mailagent::MailTransportAgent& agent, std::uint32_t first, std::uint32_t last,
                  bool& failed)
{
    for (std::uint32_t id = first; id <= last; ++id) {
        std::int32_t status = -1;
        agent.GetStatus(id, status);
        if (status == mailagent::kStatusFailed)
            failed = true;
        if (status != mailagent::kStatusDelivered)
            return false;
    }
    return true;
}

bool ParseArguments(int argc, char** argv, long& port, long& count, long& limit,
                    mailagent::bench::BenchSettings& extra)
{
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        long connections = 0;
        if (arg == "--connections" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], mailagent::kMinConnections, mailagent::kMaxConnections,
                             connections))
                return false;
            extra.connections = static_cast<std::int32_t>(connections);
        } else if (arg == "--auth" && i + 1 < argc) {
            const std::string_view credentials = argv[++i];
            const std::size_t colon = credentials.find(':');
            if (colon == std::string_view::npos || colon == 0)
                return false;
            extra.userName = credentials.substr(0, colon);
            extra.password = credentials.substr(colon + 1);
        } else if (positional == 0 && ParseNumber(argv[i], 1, 65535, port)) {
            ++positional;
        } else if (positional == 1 && ParseNumber(argv[i], 1, 10'000'000, count)) {
            ++positional;
        } else if (positional == 2 && ParseNumber(argv[i], 1, 3600, limit)) {
            ++positional;
        } else {
            return false;
        }
    }
    return positional >= 1;
}

}  // namespace

int main(int argc, char** argv)
{
    long port = 0;
    long count = kDefaultCount;
    long limit = kDefaultLimitSeconds;
    mailagent::bench::BenchSettings extra;
    if (!ParseArguments(argc, argv, port, count, limit, extra)) {
        std::fprintf(stderr, "usage: agent_drain PORT [COUNT] [LIMIT_SECONDS] [--connections N] "
                             "[--auth USER:PASSWORD]\n");
        return 2;
    }

    std::filesystem::path dir;
    if (!mailagent::bench::UseThrowAwaySettings(static_cast<std::uint16_t>(port), dir, extra)) {
        std::fprintf(stderr, "agent_drain: cannot write the settings store\n");
        return 1;
    }
    mailagent::bench::NullLog log;
    auto* agent = new mailagent::MailTransportAgent(&log);
    if (agent->Init() != 0) {
        std::fprintf(stderr, "agent_drain: Init failed\n");
        agent->Destroy();
        return 1;
    }

    mailagent::QueuedMessage message;
    message.to = "Receiver <receiver@example.test>";
    message.subject = "Drain";
    message.body = "A small message of a few words.\r\n";

    const auto started = Clock::now();
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    for (long i = 0; i < count; ++i) {
        if (agent->Spool(message, last) != 0) {
            std::fprintf(stderr, "agent_drain: Spool failed\n");
            agent->Destroy();
            return 1;
        }
        if (first == 0)
            first = last;
    }
    bool failed = false;
    const auto deadline = started + std::chrono::seconds(limit);
    while (!AllDelivered(*agent, first, last, failed) && !failed && Clock::now() < deadline)
        std::this_thread::sleep_for(kStatusPoll);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const bool complete = !failed && AllDelivered(*agent, first, last, failed);
    // Which messages held the drain up, so that a stuck one can be followed.
    int named = 0;
    for (std::uint32_t id = first; id <= last && !complete && named < kNamedAtMost; ++id) {
        std::int32_t status = -1;
        agent->GetStatus(id, status);
        if (status != mailagent::kStatusDelivered) {
            std::fprintf(stderr, "agent_drain: message %u has status %d\n", id, status);
            ++named;
        }
    }
    agent->Destroy();
    std::filesystem::remove_all(dir);

    if (!complete) {
        std::fprintf(stderr, "agent_drain: %s after %.3f s\n",
                     failed ? "a message failed" : "time limit ran out", seconds);
        return 1;
    }
    std::printf("agent: %ld messages in %.3f s: %.1f msg/s\n", count, seconds, count / seconds);
    return 0;
}
