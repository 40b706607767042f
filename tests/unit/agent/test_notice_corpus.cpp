// Replays the notice-mark fuzz corpus, every file and every prefix of it,
// with the promises the fuzz target checks, under the plain and sanitizer
// builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "notice_marks_checks.h"

namespace mailagent {
namespace {

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(NoticeCorpus, EveryFileAndEveryPrefixKeepsThePromises)
{
    const std::filesystem::path corpus = MAILAGENT_NOTICE_CORPUS_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string bytes = ReadBytes(entry.path());
        for (std::size_t length = 0; length <= bytes.size(); ++length)
            EXPECT_EQ(fuzzing::CheckNoticeMarksAndDsnText(std::string_view(bytes).substr(0, length)), "")
                << entry.path().filename().string() << " cut to " << length;
    }
    EXPECT_GT(files, 0u) << "no corpus in " << corpus;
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
