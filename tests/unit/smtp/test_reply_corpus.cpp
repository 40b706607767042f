// Replays the SMTP reply reader's fuzz corpus, every file and every prefix of
// it, with the promises the fuzz target checks, under the plain and sanitizer
// builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "smtp_reply_checks.h"

namespace mailagent {
namespace {

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(ReplyCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::filesystem::path corpus = MAILAGENT_REPLY_CORPUS_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        const std::vector<std::uint8_t> bytes = ReadBytes(entry.path());
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            const std::vector<std::uint8_t> prefix(bytes.begin(),
                                                   bytes.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_EQ(fuzzing::CheckReplyReading(prefix), "")
                << entry.path().filename().string() << " cut to " << length;
        }
    }
    EXPECT_GT(files, 0u) << "no corpus in " << corpus;
}

// The checks themselves must catch a reader that broke its promises.
TEST(ReplyCorpus, TheChecksSeeABrokenPromise)
{
    EXPECT_TRUE(fuzzing::IsPrintableText("250 ok\r\n"));
    EXPECT_FALSE(fuzzing::IsPrintableText("250 \x1b[2J\r\n"));
    EXPECT_FALSE(fuzzing::IsPrintableText("250 \xff\r\n"));
}

}  // namespace
}  // namespace mailagent
