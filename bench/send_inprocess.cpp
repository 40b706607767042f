// Wall time of one small message sent in-process to a local sink, connect to
// QUIT. The sink's port comes from MAILAGENT_BENCH_SINK_PORT (compare-send.sh
// starts Postfix's smtp-sink and sets it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "SmtpMailer.h"

namespace {

std::uint32_t SinkPort()
{
    const char* port = std::getenv("MAILAGENT_BENCH_SINK_PORT");
    return port != nullptr ? static_cast<std::uint32_t>(std::atoi(port)) : 0;
}

void SendSmallMessage(benchmark::State& state)
{
    const std::uint32_t port = SinkPort();
    if (port == 0) {
        state.SkipWithError("MAILAGENT_BENCH_SINK_PORT names no sink");
        return;
    }
    const std::string body(1024, 'x');
    for (auto _ : state) {
        mailagent::SmtpMailer mailer("to@example.org", "from@example.org", "Bench", body,
                                     "127.0.0.1", port, false);
        mailer.Send();
        if (mailer.GetResponse().rfind("250", 0) != 0) {
            state.SkipWithError(("not delivered: " + mailer.GetResponse()).c_str());
            return;
        }
    }
}
BENCHMARK(SendSmallMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
