// Drain time of a backlog: N small messages for an agent that delivers to
// 127.0.0.1:PORT (or --server ADDRESS, such as ::1), timed until every one is
// delivered.
//
//     agent_drain PORT [COUNT] [LIMIT_SECONDS] [--connections N] [--auth USER:PASSWORD]
//                 [--spool-threads T | --backlog] [--server ADDRESS]
//
// The time runs from Init. By default the host then spools the messages
// while the agent delivers, from T threads at once (default 1), each Spool
// returning once its record is on disk. With --backlog the messages are in
// the queue file before the agent starts, as after a restart: the delivery
// side alone.
//
// --auth logs in with AUTH LOGIN (after STARTTLS when the server offers it;
// SSL_CERT_FILE names the CA then). Prints one line
// "agent: COUNT messages in S s: R msg/s". Exit status 0 when all were
// delivered, 1 when the limit ran out or a message failed, 2 on a usage error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DkimKey.h"
#include "DkimSettings.h"
#include "MailTransportAgent.h"
#include "QueueStore.h"
#include "agent_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDefaultCount = 1000;
// Generous: the whole backlog drains in about a second when all is well.
constexpr long kDefaultLimitSeconds = 120;
constexpr long kMaxSpoolThreads = 64;
// The untimed filling of the queue file shares its commits this widely.
constexpr unsigned kBacklogWriters = 16;
// Undelivered messages named when the drain fails.
constexpr int kNamedAtMost = 10;
// How often the status table is looked at; short next to the drain time.
constexpr auto kStatusPoll = std::chrono::milliseconds(2);

struct Options {
    long port = 0;
    long count = kDefaultCount;
    long limit = kDefaultLimitSeconds;
    long spoolThreads = 1;
    bool backlog = false;
    // Signing with a fresh key of this kind; none: unsigned.
    std::optional<mailagent::DkimAlgorithm> dkim;
    mailagent::bench::BenchSettings settings;
};

bool ParseNumber(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= low && value <= high;
}

bool ParseArguments(int argc, char** argv, Options& options)
{
    int positional = 0;
    bool threadsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        long connections = 0;
        if (arg == "--connections" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], mailagent::kMinConnections, mailagent::kMaxConnections,
                             connections))
                return false;
            options.settings.connections = static_cast<std::int32_t>(connections);
        } else if (arg == "--auth" && i + 1 < argc) {
            const std::string_view credentials = argv[++i];
            const std::size_t colon = credentials.find(':');
            if (colon == std::string_view::npos || colon == 0)
                return false;
            options.settings.userName = credentials.substr(0, colon);
            options.settings.password = credentials.substr(colon + 1);
        } else if (arg == "--spool-threads" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 1, kMaxSpoolThreads, options.spoolThreads))
                return false;
            threadsGiven = true;
        } else if (arg == "--server" && i + 1 < argc) {
            options.settings.server = argv[++i];
        } else if (arg == "--dkim" && i + 1 < argc) {
            const std::string_view kind = argv[++i];
            if (kind != "rsa" && kind != "ed25519")
                return false;
            options.dkim = kind == "rsa" ? mailagent::DkimAlgorithm::RsaSha256 : mailagent::DkimAlgorithm::Ed25519Sha256;
        } else if (arg == "--backlog") {
            options.backlog = true;
        } else if (positional == 0 && ParseNumber(argv[i], 1, 65535, options.port)) {
            ++positional;
        } else if (positional == 1 && ParseNumber(argv[i], 1, 10'000'000, options.count)) {
            ++positional;
        } else if (positional == 2 && ParseNumber(argv[i], 1, 3600, options.limit)) {
            ++positional;
        } else {
            return false;
        }
    }
    return positional >= 1 && !(threadsGiven && options.backlog);
}

mailagent::QueuedMessage DrainMessage()
{
    mailagent::QueuedMessage message;
    message.to = "Receiver <receiver@example.test>";
    message.subject = "Drain";
    message.body = "A small message of a few words.\r\n";
    return message;
}

// Runs `work(index)` on `threads` threads at once; true when every call did.
template <typename Work>
bool OnThreads(long threads, Work work)
{
    std::atomic<bool> ok{true};
    std::vector<std::thread> running;
    for (long t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            if (!work(t))
                ok = false;
        });
    for (auto& thread : running)
        thread.join();
    return ok;
}

// Ids are given in commit order, so the messages of one run are a range.
struct IdRange {
    std::atomic<std::uint32_t> first{UINT32_MAX};
    std::atomic<std::uint32_t> last{0};
    void Take(std::uint32_t id)
    {
        for (std::uint32_t seen = first; id < seen && !first.compare_exchange_weak(seen, id);) {
        }
        for (std::uint32_t seen = last; id > seen && !last.compare_exchange_weak(seen, id);) {
        }
    }
};

// The share of `count` that thread `index` of `threads` spools.
long ShareOf(long count, long threads, long index)
{
    return count / threads + (index < count % threads ? 1 : 0);
}

// Writes the backlog straight into the queue file, as an earlier run of the
// agent would have left it.
bool FillQueueFile(long count, IdRange& ids)
{
    std::string error;
    mailagent::QueueFault fault = mailagent::QueueFault::None;
    const std::unique_ptr<mailagent::QueueStore> store =
        mailagent::QueueStore::Open(mailagent::QueueFolder(), fault, error);
    if (!store) {
        std::fprintf(stderr, "agent_drain: %s\n", error.c_str());
        return false;
    }
    const mailagent::QueuedMessage message = DrainMessage();
    // No header: each message gets its own at its first attempt, from the
    // sender the agent is given, as after Spool.
    const mailagent::FixedHeader header;
    return OnThreads(kBacklogWriters, [&](long index) {
        for (long i = ShareOf(count, kBacklogWriters, index); i > 0; --i) {
            const std::uint32_t id = store->Append(message, header, std::time(nullptr), error);
            if (id == 0)
                return false;
            ids.Take(id);
        }
        return true;
    });
}

bool SpoolAll(mailagent::MailTransportAgent& agent, long count, long threads, IdRange& ids)
{
    const mailagent::QueuedMessage message = DrainMessage();
    return OnThreads(threads, [&](long index) {
        for (long i = ShareOf(count, threads, index); i > 0; --i) {
            std::uint32_t id = 0;
            if (agent.Spool(message, id) != 0)
                return false;
            ids.Take(id);
        }
        return true;
    });
}

// True once every id from `next` to `last` reads delivered; `failed` is set
// when one reads failed. `next` moves past the ids found delivered, so that
// the polling costs the agent little beside its work.
bool AllDelivered(mailagent::MailTransportAgent& agent, std::uint32_t& next, std::uint32_t last, bool& failed)
{
    for (; next <= last; ++next) {
        std::int32_t status = -1;
        agent.GetStatus(next, status);
        if (status == mailagent::kStatusFailed)
            failed = true;
        if (status != mailagent::kStatusDelivered)
            return false;
    }
    return true;
}

// Which messages held the drain up, so that a stuck one can be followed.
void NameUndelivered(mailagent::MailTransportAgent& agent, std::uint32_t first, std::uint32_t last)
{
    int named = 0;
    for (std::uint32_t id = first; id <= last && named < kNamedAtMost; ++id) {
        std::int32_t status = -1;
        agent.GetStatus(id, status);
        if (status != mailagent::kStatusDelivered) {
            std::fprintf(stderr, "agent_drain: message %u has status %d\n", id, status);
            ++named;
        }
    }
}

// Spools (unless the backlog is already on disk) and waits for the drain;
// true when every message was delivered within the limit.
bool Drain(mailagent::MailTransportAgent& agent, const Options& options, IdRange& ids, double& seconds)
{
    const auto started = Clock::now();
    if (agent.Init() != 0) {
        std::fprintf(stderr, "agent_drain: Init failed\n");
        return false;
    }
    if (!options.backlog && !SpoolAll(agent, options.count, options.spoolThreads, ids)) {
        std::fprintf(stderr, "agent_drain: Spool failed\n");
        return false;
    }
    bool failed = false;
    std::uint32_t next = ids.first;
    const auto deadline = started + std::chrono::seconds(options.limit);
    while (!AllDelivered(agent, next, ids.last, failed) && !failed && Clock::now() < deadline)
        std::this_thread::sleep_for(kStatusPoll);
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!failed && AllDelivered(agent, next, ids.last, failed))
        return true;
    NameUndelivered(agent, ids.first, ids.last);
    std::fprintf(stderr, "agent_drain: %s after %.3f s\n", failed ? "a message failed" : "time limit ran out",
                 seconds);
    return false;
}

// A fresh key in the store, signing on through the relay too.
bool StoreSigningKey(mailagent::DkimAlgorithm algorithm)
{
    const std::optional<mailagent::DkimKey> key = mailagent::DkimKey::Generate(algorithm);
    Registry* store = Registry::Create(mailagent::kSettingsLocation, ARegistry::ReadWrite, nullptr);
    if (!key || store == nullptr)
        return false;
    store->WritePassword(mailagent::kDkimKeySetting, key->PrivatePem().c_str());
    store->WriteBool(mailagent::kDkimSignSetting, true);
    Object::Destruct(store);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArguments(argc, argv, options)) {
        std::fprintf(stderr, "usage: agent_drain PORT [COUNT] [LIMIT_SECONDS] [--connections N] "
                             "[--auth USER:PASSWORD] [--spool-threads T | --backlog] [--server ADDRESS] "
                             "[--dkim rsa|ed25519]\n");
        return 2;
    }

    std::filesystem::path dir;
    if (!mailagent::bench::UseThrowAwaySettings(static_cast<std::uint16_t>(options.port), dir, options.settings)) {
        std::fprintf(stderr, "agent_drain: cannot write the settings store\n");
        return 1;
    }
    if (options.dkim && !StoreSigningKey(*options.dkim)) {
        std::fprintf(stderr, "agent_drain: cannot store a signing key\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    IdRange ids;
    if (options.backlog && !FillQueueFile(options.count, ids)) {
        std::fprintf(stderr, "agent_drain: cannot fill the queue file\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    mailagent::bench::NullLog log;
    auto* agent = new mailagent::MailTransportAgent(&log);
    double seconds = 0;
    const bool complete = Drain(*agent, options, ids, seconds);
    agent->Destroy();
    std::filesystem::remove_all(dir);
    if (!complete)
        return 1;
    std::printf("agent: %ld messages in %.3f s: %.1f msg/s\n", options.count, seconds, options.count / seconds);
    return 0;
}
