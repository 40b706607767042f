// The cost of signing one message: rsa-sha256 with a 2048-bit key and
// ed25519-sha256, on a 1 KB and a 100 KB message (the body hash grows with
// the size, the signature does not). Also writes the messages and keys for
// compare-dkim.sh's external anchor when given --write-inputs=DIR.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>

#include "DkimSigner.h"

namespace mailagent {
namespace {

constexpr std::size_t kSmall = 1000;
constexpr std::size_t kLarge = 100 * 1000;
constexpr std::int64_t kTime = 1767175200;

// A plain message of about `size` bytes: a header and lines of 72 letters.
std::string Message(std::size_t size)
{
    std::string message =
        "From: Ann Example <ann@example.org>\r\nTo: bob@example.net\r\nSubject: Measured\r\n"
        "Date: Wed, 30 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bench.1@example.org>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    const std::string line = std::string(72, 'x') + "\r\n";
    while (message.size() + line.size() <= size)
        message += line;
    return message;
}

const DkimKey& Key(DkimAlgorithm algorithm)
{
    static const DkimKey rsa = *DkimKey::Generate(DkimAlgorithm::RsaSha256);
    static const DkimKey ed = *DkimKey::Generate(DkimAlgorithm::Ed25519Sha256);
    return algorithm == DkimAlgorithm::RsaSha256 ? rsa : ed;
}

void Sign(benchmark::State& state, DkimAlgorithm algorithm, std::size_t size)
{
    const std::string message = Message(size);
    const std::vector<DkimSigningKey> keys = {{Key(algorithm), "s1"}};
    for (auto _ : state) {
        std::optional<std::string> fields = DkimSignatureFields(message, "example.org", keys, kTime);
        benchmark::DoNotOptimize(fields);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

BENCHMARK_CAPTURE(Sign, rsa2048_1KB, DkimAlgorithm::RsaSha256, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sign, rsa2048_100KB, DkimAlgorithm::RsaSha256, kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sign, ed25519_1KB, DkimAlgorithm::Ed25519Sha256, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sign, ed25519_100KB, DkimAlgorithm::Ed25519Sha256, kLarge)->Unit(benchmark::kMicrosecond);

// The 1 KB and 100 KB messages with LF line ends (as a milter's test tool
// reads them) and both keys as PEM, for the anchor.
void WriteInputs(const std::string& folder)
{
    for (const auto& [name, size] : {std::pair{"1KB", kSmall}, std::pair{"100KB", kLarge}}) {
        std::string text = Message(size);
        std::string lf;
        for (char c : text)
            if (c != '\r')
                lf += c;
        std::ofstream(folder + "/message-" + name + ".eml", std::ios::binary) << lf;
    }
    std::ofstream(folder + "/rsa.pem") << Key(DkimAlgorithm::RsaSha256).PrivatePem();
    std::ofstream(folder + "/ed25519.pem") << Key(DkimAlgorithm::Ed25519Sha256).PrivatePem();
}

}  // namespace
}  // namespace mailagent

int main(int argc, char** argv)
{
    constexpr std::string_view kWrite = "--write-inputs=";
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(kWrite)) {
            mailagent::WriteInputs(std::string(argv[i] + kWrite.size()));
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
