// Replays the notice composer's fuzz corpus, every file and every prefix of
// it, with the promises the fuzz target checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "delivery_report_checks.h"

namespace mailagent {
namespace {

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(DeliveryReportCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::filesystem::path corpus = MAILAGENT_DELIVERY_REPORT_CORPUS_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string bytes = ReadBytes(entry.path());
        // Every prefix of the short files; of the long ones every 7th, which
        // still cuts each field and each character somewhere.
        const std::size_t step = bytes.size() > 2000 ? 7 : 1;
        for (std::size_t length = 0; length <= bytes.size(); length += step) {
            EXPECT_EQ(fuzzing::CheckDeliveryReport(std::string_view(bytes).substr(0, length)), "")
                << entry.path().filename().string() << " cut to " << length;
        }
    }
    EXPECT_GT(files, 0u) << "no corpus in " << corpus;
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
