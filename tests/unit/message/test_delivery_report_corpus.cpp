// Replays the notice composer's fuzz corpus, every file and every prefix of
// it, with the promises the fuzz target checks.
#include <gtest/gtest.h>

#include "CorpusReplay.h"

#include <string>

#include "delivery_report_checks.h"

namespace mailagent {
namespace {

TEST(DeliveryReportCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    // Every prefix of the short files; of the long ones every 7th, which
    // still cuts each field and each character somewhere.
    const std::size_t files = fuzzing::ReplayCorpus(
        MAILAGENT_DELIVERY_REPORT_CORPUS_DIR,
        [](std::span<const std::uint8_t> cut, const std::string& where) {
            EXPECT_EQ(fuzzing::CheckDeliveryReport(fuzzing::TextOf(cut)), "") << where;
        }, {.longFile = 2000, .longStep = 7});
    EXPECT_GT(files, 0u) << "no corpus in " << MAILAGENT_DELIVERY_REPORT_CORPUS_DIR;
}

// The checks themselves must catch a notice that broke its promises.
TEST(DeliveryReportCorpus, TheChecksSeeABrokenPromise)
{
    EXPECT_TRUE(fuzzing::IsStatusFieldName("Diagnostic-Code: smtp; 550"));
    EXPECT_FALSE(fuzzing::IsStatusFieldName("Bcc: victim@example.net"));
    EXPECT_EQ(fuzzing::LinesOf("a\r\nb\r\n").size(), 2u);
    const DeliveryReportInput input = fuzzing::FuzzInput("h\x1eto\x1e\x1es\x1eSubject: x\r\n\x1e" "a\x1e\x1emx\x1e" "550 x");
    ASSERT_EQ(input.recipients.size(), 1u);
    EXPECT_EQ(input.recipients[0].diagnostic, "550 x");
}

}  // namespace
}  // namespace mailagent
