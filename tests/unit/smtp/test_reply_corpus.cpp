// Replays the SMTP reply reader's fuzz corpus, every file and every prefix of
// it, with the promises the fuzz target checks, under the plain and sanitizer
// builds.
#include <gtest/gtest.h>

#include "CorpusReplay.h"

#include <vector>

#include "smtp_reply_checks.h"

namespace mailagent {
namespace {

TEST(ReplyCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::size_t files = fuzzing::ReplayCorpus(
        MAILAGENT_REPLY_CORPUS_DIR,
        [](std::span<const std::uint8_t> cut, const std::string& where) {
            EXPECT_EQ(fuzzing::CheckReplyReading(cut), "") << where;
        });
    EXPECT_GT(files, 0u) << "no corpus in " << MAILAGENT_REPLY_CORPUS_DIR;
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
