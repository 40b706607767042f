// Replays the reply reader's fuzz corpus, so that every input that once
// reached new code keeps being read safely under the plain and sanitizer builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "DnsQuery.h"
#include "DnsReply.h"
#include "MxLookup.h"

namespace mailagent {
namespace {

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void ExpectReadSafely(std::span<const std::uint8_t> reply)
{
    const std::optional<DnsReply> read = ReadDnsReply(reply);
    ASSERT_EQ(read.has_value(), reply.size() > kDnsHeaderSize);
    if (read) {
        for (const MxRecord& record : read->mailExchangers) {
            EXPECT_LT(record.exchange.size(), kMaxNameLength);
        }
    }
    const MxPlan plan = PlanMailExchangers(reply, "example.com");
    if (plan.kind != MxPlan::Kind::kExchanges) {
        EXPECT_TRUE(plan.exchanges.empty());
    }
}

TEST(DnsReplyCorpus, EveryFileAndEveryPrefixReadsSafely)
{
    const std::filesystem::path corpus = MAILAGENT_DNS_CORPUS_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        const std::vector<std::uint8_t> bytes = ReadBytes(entry.path());
        const std::size_t size = std::min(bytes.size(), kDnsMessageSize);
        for (std::size_t length = 0; length <= size; ++length) {
            // A copy of exactly that size, so the sanitizers see any read beyond it.
            const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            SCOPED_TRACE(entry.path().filename().string() + " cut to " + std::to_string(length));
            ExpectReadSafely(prefix);
        }
    }
    EXPECT_GT(files, 0u) << "no corpus in " << corpus;
}

}  // namespace
}  // namespace mailagent
