// Replays the sendmail header reader's fuzz corpus, every file and every
// prefix of it, with the promises the fuzz target checks, under the plain
// and sanitizer builds.
#include <gtest/gtest.h>

#include "CorpusReplay.h"

#include <string>

#include "sendmail_header_checks.h"

namespace mailagent {
namespace {

TEST(SendmailCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::size_t files = fuzzing::ReplayCorpus(
        MAILAGENT_SENDMAIL_CORPUS_DIR,
        [](std::span<const std::uint8_t> cut, const std::string& where) {
            EXPECT_EQ(fuzzing::CheckSendmailHeaderReading(fuzzing::TextOf(cut)), "") << where;
        });
    EXPECT_GT(files, 0u) << "no corpus in " << MAILAGENT_SENDMAIL_CORPUS_DIR;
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
