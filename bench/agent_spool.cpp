// Cost of Spool followed by GetStatus from 1, 4 and 16 host threads at once,
// and the latency of one durable Spool (it returns once the record is
// fsync'd into the queue file, in a temporary folder on the machine's disk).
// The delivery thread makes one failed attempt (nothing listens on the port)
// and then idles on a held clock, so the figures are the host's side alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "MailTransportAgent.h"
#include "agent_bench_support.h"

namespace mailagent::bench {
namespace {

// Nothing listens here, so the one attempt fails at once.
constexpr std::uint16_t kClosedPort = 1;

NullLog gLog;
MovableClock gClock;
MailTransportAgent* gAgent = nullptr;

QueuedMessage SmallMessage()
{
    QueuedMessage message;
    message.to = "Receiver <receiver@example.test>";
    message.subject = "Benchmark";
    message.body = "A small message of a few words.\r\n";
    return message;
}

void BM_SpoolAndGetStatus(benchmark::State& state)
{
    // Each run gets a fresh agent, so the queue does not grow across runs.
    if (state.thread_index() == 0) {
        gAgent = new MailTransportAgent(&gLog, {}, gClock);
        if (gAgent->Init() != 0)
            state.SkipWithError("Init failed");
    }
    const QueuedMessage message = SmallMessage();
    for (auto _ : state) {
        std::uint32_t id = 0;
        std::int32_t status = 0;
        gAgent->Spool(message, id);
        gAgent->GetStatus(id, status);
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        gAgent->Destroy();
        gAgent = nullptr;
    }
}

BENCHMARK(BM_SpoolAndGetStatus)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One thread, one Spool at a time: each waits for its own commit and fsync.
void BM_DurableSpoolLatency(benchmark::State& state)
{
    MailTransportAgent* agent = new MailTransportAgent(&gLog, {}, gClock);
    if (agent->Init() != 0)
        state.SkipWithError("Init failed");
    const QueuedMessage message = SmallMessage();
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        std::uint32_t id = 0;
        const auto start = std::chrono::steady_clock::now();
        agent->Spool(message, id);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    agent->Destroy();
    std::sort(micros.begin(), micros.end());
    if (micros.empty())
        return;
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DurableSpoolLatency)->Iterations(5000)->UseRealTime()->Repetitions(3);

}  // namespace
}  // namespace mailagent::bench

int main(int argc, char** argv)
{
    std::filesystem::path dir;
    if (!mailagent::bench::UseThrowAwaySettings(mailagent::bench::kClosedPort, dir)) {
        std::fprintf(stderr, "agent_spool: cannot write the settings store\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
