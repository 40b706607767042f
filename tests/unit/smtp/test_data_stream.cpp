// The DATA stream of a message text: leading dots doubled, the end-of-data
// line, and a large text sent as it is when it needs neither copy nor dots.
#include <gtest/gtest.h>

#include <string>

#include "DataStream.h"

namespace mailagent {
namespace {

std::string Whole(const DataStream& stream)
{
    return std::string(stream.First()) + std::string(stream.Second());
}

TEST(DataStreamTest, DoublesEveryLeadingDotAndEndsTheData)
{
    struct Case {
        const char* name;
        std::string text;
        std::string stream;
    };
    const Case cases[] = {
        {"no dots", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"first line", ".a\r\n", "..a\r\n.\r\n"},
        {"a lone dot line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {"every line", ".\r\n.\r\n", "..\r\n..\r\n.\r\n"},
        {"mid-line dots stay", "a.b\r\n", "a.b\r\n.\r\n"},
        {"last line unended", "a\r\n.b", "a\r\n..b\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DataStreamText(c.text), c.stream) << c.name;
        const DataStream held(c.text, false);
        EXPECT_EQ(Whole(held) + ".\r\n", c.stream) << c.name << ": the end line held back";
    }
}

TEST(DataStreamTest, ALargeTextWithoutDotsGoesUncopiedThenTheEndLine)
{
    const std::string large = std::string(1 << 20, 'x') + "\r\n";
    const DataStream stream(large, true);
    EXPECT_EQ(stream.First().data(), large.data());
    EXPECT_EQ(stream.Second(), kEndOfDataLine);
    EXPECT_EQ(stream.Size(), large.size() + kEndOfDataLine.size());
    EXPECT_TRUE(DataStream(large, false).Second().empty());

    const std::string dotted = large + ".x\r\n";
    const DataStream stuffed(dotted, true);
    EXPECT_EQ(Whole(stuffed), large + "..x\r\n.\r\n");
}

}  // namespace
}  // namespace mailagent
