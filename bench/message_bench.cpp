// Throughput of the message's hot paths: Base64 with line breaks, the plain
// body's preparation, and composing a message around a large attachment.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Base64.h"
#include "BodyText.h"
#include "SmtpMailer.h"

namespace mailagent {
namespace {

// Generates its inputs from fixed seeds before the timed loops, so repeated runs work on the same
// bytes, and reports throughput in input bytes rather than output bytes. Two benchmarks pass a
// whole in-memory string to a single call per iteration. The third puts its input in a temporary
// file, attaches that to a mailer and pulls the composed message through one reused buffer, so the
// file has to outlive the timed loop.
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kMB = 1000 * 1000;

// Fills whole 8-byte words only: a size that is not a multiple of 8 keeps up to 7 zero bytes at
// its end.
std::string RandomBytes(std::size_t size)
{
    std::mt19937_64 random(42);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// Text with LF line ends: mostly short lines, every tenth one far over the
// line limit (some with spaces to break at, some without), a few leading dots.
std::string MailText(std::size_t size)
{
    std::mt19937 random(7);
    std::string text;
    text.reserve(size + 4096);
    for (std::size_t line = 0; text.size() < size; ++line) {
        if (line % 25 == 0) {
            text += '.';
        }
        const bool longLine = line % 10 == 0;
        // Long lines have 2500 to 4499 characters, the others 40 to 79.
        const std::size_t length = longLine ? 2500 + random() % 2000 : 40 + random() % 40;
        // Of the long lines, 0, 20 and 40 get spaces while 10, 30 and 50 are one unbroken run.
        const bool spaced = !longLine || line % 20 == 0;
        for (std::size_t i = 0; i < length; ++i) {
            text += spaced && random() % 7 == 0 ? ' ' : static_cast<char>('a' + random() % 26);
        }
        text += '\n';
    }
    // The last line usually overshoots, so the cut gives the exact size but can leave the text
    // without a final LF.
    text.resize(size);
    return text;
}

void BM_Base64WithBreaks(benchmark::State& state)
{
    const std::string input = RandomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes encoded = Base64Encode(input, true);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Base64WithBreaks)->Arg(64 * kKiB)->Arg(64 * kMiB)->Unit(benchmark::kMicrosecond);

void BM_PrepareBody(benchmark::State& state)
{
    const std::string text = MailText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes prepared = PrepareBodyText(text).wire;
        benchmark::DoNotOptimize(prepared.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrepareBody)->Arg(10 * kMB)->Arg(100 * kMB)->Unit(benchmark::kMillisecond);

void BM_ComposeMessageWithLargeAttachment(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::string path = (std::filesystem::temp_directory_path() / "mailagent-bench-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before AddAttachment opens it.
    std::ofstream(path, std::ios::binary) << RandomBytes(size);
    SmtpMailer mailer("to@example.org", "from@example.com", "Large", "See the attachment.\n", "localhost", 25, false);
    if (!mailer.AddAttachment(path)) {
        std::filesystem::remove(path);
        state.SkipWithError("attachment not loaded");
        return;
    }
    // The text as it is sent: read from the file and encoded a chunk at a time.
    const MessageDraft& draft = mailer.GetDraft();
    Bytes chunk(kSourceChunkInputBytes, '\0');
    bool whole = true;
    for (auto _ : state) {
        // Reading uses a source up, so each iteration builds a new one, and fixing the header is
        // part of the measured time.
        MessageSource source = ComposedSource(draft, FixHeader(draft, ShapeOf(draft), std::time(nullptr),
                                                                "<bench@example.com>"));
        while (const std::size_t count = source.Read(chunk.data(), chunk.size())) {
            benchmark::DoNotOptimize(chunk.data() + count);
        }
        // Stays false after one faulty pass, so a later good pass cannot hide it.
        whole = whole && source.Problem().fault == SourceFault::None;
    }
    std::filesystem::remove(path);
    if (!whole) {
        state.SkipWithError("the attachment changed while it was read");
    }
    // Counts the attachment's raw bytes only, not the header, the text or the growth from
    // encoding.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ComposeMessageWithLargeAttachment)->Arg(100 * kMB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mailagent

BENCHMARK_MAIN();
