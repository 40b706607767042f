// Replays the reply reader's fuzz corpus, so that every input that once
// reached new code keeps being read safely under the plain and sanitizer builds.
#include <gtest/gtest.h>

#include "CorpusReplay.h"

#include <algorithm>
#include <vector>

#include "DnsQuery.h"
#include "DnsReply.h"
#include "MxLookup.h"

namespace mailagent {
namespace {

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
    const std::size_t files = fuzzing::ReplayCorpus(
        MAILAGENT_DNS_CORPUS_DIR,
        [](std::span<const std::uint8_t> cut, const std::string& where) {
            SCOPED_TRACE(where);
            ExpectReadSafely(cut);
        }, {.longestCut = kDnsMessageSize});
    EXPECT_GT(files, 0u) << "no corpus in " << MAILAGENT_DNS_CORPUS_DIR;
}

}  // namespace
}  // namespace mailagent
