// Cost of Spool followed by GetStatus from 1, 4 and 16 host threads at once.
// The delivery thread makes one failed attempt (nothing listens on the port)
// and then idles on a held clock, so the figures are the host's side alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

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
