// Replays the message stream's fuzz corpus, every file and every prefix of
// it, with the promises the fuzz target checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "message_stream_checks.h"

namespace mailagent {
namespace {

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(MessageStreamCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::filesystem::path corpus = MAILAGENT_MESSAGE_STREAM_CORPUS_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string bytes = ReadBytes(entry.path());
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            EXPECT_EQ(fuzzing::CheckMessageStream(std::string_view(bytes).substr(0, length)), "")
                << entry.path().filename().string() << " cut to " << length;
        }
    }
    EXPECT_GT(files, 0u) << "no corpus in " << corpus;
}

// The receiver's reading the checks stand on must see an end of data that
// comes too early, and a stream without one.
TEST(MessageStreamCorpus, TheChecksSeeAnEarlyOrMissingEnd)
{
    bool ended = false;
    bool early = false;
    EXPECT_EQ(fuzzing::Unstuffed("a\r\n.\r\nb\r\n.\r\n", ended, early), "a\r\n");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(early);
    EXPECT_EQ(fuzzing::Unstuffed("..a\r\n.\r\n", ended, early), ".a\r\n");
    EXPECT_TRUE(ended);
    EXPECT_FALSE(early);
    fuzzing::Unstuffed("a\r\n", ended, early);
    EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace mailagent
