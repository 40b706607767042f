// Replays the sendmail header reader's fuzz corpus, every file and every
// prefix of it, with the promises the fuzz target checks, under the plain
// and sanitizer builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sendmail_header_checks.h"

namespace mailagent {
namespace {

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(SendmailCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::filesystem::path corpus = MAILAGENT_SENDMAIL_CORPUS_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string bytes = ReadBytes(entry.path());
        for (std::size_t length = 0; length <= bytes.size(); ++length)
            EXPECT_EQ(fuzzing::CheckSendmailHeaderReading(std::string_view(bytes).substr(0, length)), "")
                << entry.path().filename().string() << " cut to " << length;
    }
    EXPECT_GT(files, 0u) << "no corpus in " << corpus;
}

// The checks themselves must catch a reader that broke its promises.
TEST(SendmailCorpus, TheChecksSeeABrokenPromise)
{
    EXPECT_TRUE(fuzzing::HasControlOrLineEnd("a\r\nb"));
    EXPECT_FALSE(fuzzing::HasControlOrLineEnd("\"john doe\"@example.net"));
    EXPECT_EQ(fuzzing::CheckAddressList("\"john doe\"@example.net, Ann <a@x>"), "");
    EXPECT_EQ(fuzzing::CheckScanInPieces("A: b\r\n\r\nbody", 7), "");
}

}  // namespace
}  // namespace mailagent
