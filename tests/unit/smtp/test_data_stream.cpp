// The DATA stream of a message text: leading dots doubled, the end-of-data
// line, the same however the text is cut into pieces on its way out.
#include <gtest/gtest.h>

#include <string>

#include "DataStream.h"

namespace mailagent {
namespace {

// The text handed to one stuffer `piece` bytes at a time.
std::string InPieces(const std::string& text, std::size_t piece, bool withEnd)
{
    DotStuffer stuffer;
    Bytes out;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        stuffer.Add(std::string_view(text).substr(at, piece), out);
    }
    stuffer.Finish(out, withEnd);
    return out;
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
        {"ends in a lone CR", "a\r", "a\r\r\n.\r\n"},
        {"ends in a lone LF", "a\n", "a\n\r\n.\r\n"},
        {"empty", "", "\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DataStreamText(c.text), c.stream) << c.name;
        for (const std::size_t piece : {1u, 2u, 3u, 5u}) {
            EXPECT_EQ(InPieces(c.text, piece, true), c.stream) << c.name << ", pieces of " << piece;
            EXPECT_EQ(InPieces(c.text, piece, false) + ".\r\n", c.stream)
                << c.name << ", pieces of " << piece << ": the end line held back";
        }
    }
}

// A piece without a dot to double goes as it is; one with one is copied.
TEST(DataStreamTest, APieceWithoutLeadingDotsIsFramedUncopied)
{
    DotStuffer stuffer;
    Bytes scratch;
    const std::string plain = "abc\r\nde.f\r\n";
    EXPECT_EQ(stuffer.Frame(plain, scratch).data(), plain.data());
    const std::string dotted = ".x\r\n";
    const std::string_view framed = stuffer.Frame(dotted, scratch);
    EXPECT_EQ(framed, "..x\r\n");
    EXPECT_EQ(framed.data(), scratch.data());
    EXPECT_EQ(stuffer.Frame("y\r\n.", scratch), "y\r\n..");
    EXPECT_EQ(std::string(stuffer.Frame("z", scratch)), "z") << "a line begun in the piece before";
}

// A dot that begins a piece is at a line start only when the piece before
// ended a line.
TEST(DataStreamTest, APieceCutBetweenALineEndAndItsDotStillDoublesIt)
{
    DotStuffer stuffer;
    Bytes out;
    stuffer.Add("a\r\n", out);
    stuffer.Add(".b\r\nc", out);
    stuffer.Add(".d\r\n", out);
    stuffer.Finish(out, true);
    EXPECT_EQ(out, "a\r\n..b\r\nc.d\r\n.\r\n");
}

}  // namespace
}  // namespace mailagent
