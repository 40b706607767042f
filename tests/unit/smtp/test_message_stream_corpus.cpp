// Replays the message stream's fuzz corpus, every file and every prefix of
// it, with the promises the fuzz target checks.
#include <gtest/gtest.h>

#include "CorpusReplay.h"

#include <string>

#include "message_stream_checks.h"

namespace mailagent {
namespace {

TEST(MessageStreamCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::size_t files = fuzzing::ReplayCorpus(
        MAILAGENT_MESSAGE_STREAM_CORPUS_DIR,
        [](std::span<const std::uint8_t> cut, const std::string& where) {
            EXPECT_EQ(fuzzing::CheckMessageStream(fuzzing::TextOf(cut)), "") << where;
        });
    EXPECT_GT(files, 0u) << "no corpus in " << MAILAGENT_MESSAGE_STREAM_CORPUS_DIR;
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
