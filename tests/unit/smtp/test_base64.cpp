#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "Base64.h"

namespace mailagent {
namespace {

struct Vector {
    const char* input;
    const char* encoded;
};

// RFC 4648 section 10; none reaches a full line, so the flag changes nothing.
constexpr Vector kRfc4648Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, EncodesTheRfc4648VectorsWithAndWithoutBreaks)
{
    for (const Vector& v : kRfc4648Vectors) {
        for (const bool lineBreaks : {false, true}) {
            EXPECT_EQ(Base64Encode(v.input, lineBreaks), v.encoded) << v.input << " breaks " << lineBreaks;
        }
    }
}

TEST(Base64Test, EncodesBytesAboveSevenBitsByTheirUnsignedValue)
{
    EXPECT_EQ(Base64Encode("\xFF", true), "/w==");
    // The explicit length keeps the leading zero byte, which would otherwise end the string. The
    // 24 bits split into 0, 8, 3 and 62, giving A, I, D and +.
    EXPECT_EQ(Base64Encode(std::string("\x00\x80\xFE", 3), false), "AID+");
}

std::string Filled(std::size_t size, char c = 'a')
{
    return std::string(size, c);
}

// 57 input bytes fill one 76-character line.
struct LineCase {
    std::size_t inputSize;
    std::string expected;
};

TEST(Base64Test, BreaksAfterEveryFullLineButNeverAfterPadding)
{
    const std::string fullLine = Base64Encode(Filled(57), false);
    ASSERT_EQ(fullLine.size(), 76u);
    // 56 bytes also encode to 76 characters, but the last is padding, so no break follows. 57
    // bytes fill the line without padding and do get one, even with nothing after it.
    const LineCase cases[] = {
        {56, Base64Encode(Filled(56), false)},
        {57, fullLine + "\r\n"},
        {58, fullLine + "\r\nYQ=="},
        {114, fullLine + "\r\n" + fullLine + "\r\n"},
        {115, fullLine + "\r\n" + fullLine + "\r\nYQ=="},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(Base64Encode(Filled(c.inputSize), true), c.expected) << c.inputSize << " bytes";
        EXPECT_EQ(Base64EncodedSize(c.inputSize, true), c.expected.size()) << c.inputSize << " bytes";
    }
    EXPECT_TRUE(Base64Encode(Filled(56), true).ends_with("="));
}

TEST(Base64Test, WithoutBreaksWritesOneLine)
{
    const std::string encoded = Base64Encode(Filled(1000), false);
    // 1000 bytes make 334 groups of three, the last one partial, and 334 * 4 = 1336.
    EXPECT_EQ(encoded.size(), 1336u);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

// An independent decoder of lines, to check the block loop at every length
// around its line and group boundaries.
std::string DecodeLines(const std::string& text, bool& wellFormed)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    wellFormed = true;
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // A break counts only after exactly 76 characters and as a CR followed by LF; the
            // extra increment skips that LF.
            wellFormed = wellFormed && lineLength == 76 && i + 1 < text.size() && text[i + 1] == '\n';
            ++i;
            lineLength = 0;
            continue;
        }
        ++lineLength;
        wellFormed = wellFormed && lineLength <= 76;
        if (c == '=') {
            // Padding counts towards the line length but adds no bits.
            continue;
        }
        const std::size_t value = alphabet.find(c);
        wellFormed = wellFormed && value != std::string::npos;
        bits = (bits << 6) | static_cast<std::uint32_t>(value & 0x3F);
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Two leftover characters hold 12 bits, of which the low 4 are filler; three hold 18 bits with
    // 2 of filler.
    if (count == 2) {
        out.push_back(static_cast<char>(bits >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    return out;
}

TEST(Base64Test, EveryLengthDecodesBackAndKeepsItsLineShape)
{
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 random(4648);
    std::string input;
    for (std::size_t size = 0; size <= 3 * 57 + 3; ++size) {
        const std::string encoded = Base64Encode(input, true);
        bool wellFormed = false;
        EXPECT_EQ(DecodeLines(encoded, wellFormed), input) << size << " bytes";
        EXPECT_TRUE(wellFormed) << size << " bytes";
        EXPECT_EQ(encoded.size(), Base64EncodedSize(size, true));
        EXPECT_EQ(encoded.ends_with("\r\n"), size > 0 && size % 57 == 0) << size << " bytes";
        // Growing the input last keeps its length equal to size during the checks above.
        input.push_back(static_cast<char>(random()));
    }
}

}  // namespace
}  // namespace mailagent
