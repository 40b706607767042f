// Wall time of one small message sent in-process to a local sink, connect to
// QUIT: plain to MAILAGENT_BENCH_SINK_PORT (Postfix's smtp-sink), and through
// STARTTLS to MAILAGENT_BENCH_TLS_PORT on localhost (aiosmtpd, its CA in
// SSL_CERT_FILE). compare-send.sh starts both and sets all three.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "SmtpMailer.h"

namespace {

std::uint32_t PortFrom(const char* variable)
{
    const char* port = std::getenv(variable);
    return port != nullptr ? static_cast<std::uint32_t>(std::atoi(port)) : 0;
}

void SendSmallMessageTo(benchmark::State& state, const char* server, const char* portVariable)
{
    const std::uint32_t port = PortFrom(portVariable);
    if (port == 0) {
        state.SkipWithError((std::string(portVariable) + " names no sink").c_str());
        return;
    }
    const std::string body(1024, 'x');
    for (auto _ : state) {
        mailagent::SmtpMailer mailer("to@example.org", "from@example.org", "Bench", body,
                                     server, port, false);
        mailer.Send();
        if (mailer.GetResponse().rfind("250", 0) != 0) {
            state.SkipWithError(("not delivered: " + mailer.GetResponse()).c_str());
            return;
        }
    }
}
void SendSmallMessage(benchmark::State& state)
{
    SendSmallMessageTo(state, "127.0.0.1", "MAILAGENT_BENCH_SINK_PORT");
}
BENCHMARK(SendSmallMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void SendSmallMessageOverStartTls(benchmark::State& state)
{
    SendSmallMessageTo(state, "localhost", "MAILAGENT_BENCH_TLS_PORT");
}
BENCHMARK(SendSmallMessageOverStartTls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
