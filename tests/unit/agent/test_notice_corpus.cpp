// Replays the notice-mark fuzz corpus, every file and every prefix of it,
// with the promises the fuzz target checks, under the plain and sanitizer
// builds.
#include <gtest/gtest.h>

#include "CorpusReplay.h"

#include <string>

#include "notice_marks_checks.h"

namespace mailagent {
namespace {

TEST(NoticeCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::size_t files = fuzzing::ReplayCorpus(
        MAILAGENT_NOTICE_CORPUS_DIR,
        [](std::span<const std::uint8_t> cut, const std::string& where) {
            EXPECT_EQ(fuzzing::CheckNoticeMarksAndDsnText(fuzzing::TextOf(cut)), "") << where;
        });
    EXPECT_GT(files, 0u) << "no corpus in " << MAILAGENT_NOTICE_CORPUS_DIR;
}

// The checks themselves must catch a writer that broke its promises.
TEST(NoticeCorpus, TheChecksSeeABrokenPromise)
{
    EXPECT_EQ(fuzzing::XTextDecoded("a+2Bb+3D"), "a+b=");
    EXPECT_FALSE(fuzzing::XTextDecoded("a+b"));
    EXPECT_FALSE(fuzzing::XTextDecoded("a=b"));
    EXPECT_FALSE(fuzzing::XTextDecoded("a b"));
    EXPECT_FALSE(fuzzing::XTextDecoded("+2"));
    EXPECT_FALSE(fuzzing::FitsACommandLine(" ENVID=a\r\nRSET"));
    EXPECT_TRUE(fuzzing::FitsACommandLine(" NOTIFY=FAILURE ORCPT=rfc822;a@b"));
}

}  // namespace
}  // namespace mailagent
