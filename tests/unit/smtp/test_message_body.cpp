#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "BodyText.h"
#include "DataStream.h"
#include "SmtpMailer.h"

namespace mailagent {
namespace {

std::string Repeat(std::size_t count, char c)
{
    return std::string(count, c);
}

std::string Prepared(const std::string& raw)
{
    SmtpMailer mailer(false, 25);
    EXPECT_TRUE(mailer.SetMessage(raw));
    return mailer.GetDraft().GetBody();
}

struct BodyCase {
    const char* name;
    std::string raw;
    std::string prepared;
};

// The body's lines as the DATA stream carries them: dots are doubled there,
// at send time, and the stream's own ending is left off.
std::string OnTheWire(const std::string& raw)
{
    const std::string body = Prepared(raw);
    std::string wire = DataStreamText(body);
    wire.resize(wire.size() - kEndOfDataLine.size() - (body.ends_with("\r\n") ? 0 : 2));
    return wire;
}

TEST(MessageBodyTest, EndsLinesWithCrLfAndLeadingDotsAreDoubledOnTheWire)
{
    const BodyCase cases[] = {
        {"bare LF", "a\nb", "a\r\nb"},
        {"CR LF kept", "a\r\nb", "a\r\nb"},
        {"LF first", "\n.x", "\r\n..x"},
        {"single dot", ".", ".."},
        {"two dotted lines", ".a\n.b", "..a\r\n..b"},
        {"dot after CR LF", "a\r\n.b", "a\r\n..b"},
        {"bare CR ends a line", "a\rb\r", "a\r\nb\r\n"},
        {"dot after bare CR", "a\r.b", "a\r\n..b"},
        {"smuggled end of data", "a\r.\rb", "a\r\n..\r\nb"},
        {"LF CR is two line ends", "a\n\rb", "a\r\n\r\nb"},
        {"empty lines", "\n\n", "\r\n\r\n"},
        {"CR CR LF", "\r\r\n", "\r\n\r\n"},
        {"dot mid-line", "a.b\n", "a.b\r\n"},
    };
    for (const BodyCase& c : cases) {
        EXPECT_EQ(OnTheWire(c.raw), c.prepared) << c.name;
        std::string undoubled = c.prepared;
        for (std::size_t at = undoubled.find(".."); at != std::string::npos; at = undoubled.find("..", at + 1)) {
            undoubled.erase(at, 1);
        }
        EXPECT_EQ(Prepared(c.raw), undoubled) << c.name << ": the body itself keeps its dots as given";
    }
}

// What a receiver makes of a quoted-printable text (RFC 2045 section 6.7),
// and whether every line kept within 76 characters and began with no dot.
std::string DecodeQuotedPrintable(const std::string& wire, bool& linesFit)
{
    linesFit = true;
    std::string text;
    std::size_t start = 0;
    // The bound is inclusive so that a text ending in CR LF gets one more pass over its empty last
    // line; that pass adds nothing and ends the loop.
    while (start <= wire.size()) {
        // Without a further CR LF, find returns npos, the largest size_t, so min picks the end of
        // the text.
        const std::size_t end = std::min(wire.find("\r\n", start), wire.size());
        const std::string line = wire.substr(start, end - start);
        linesFit = linesFit && line.size() <= 76 && !line.starts_with(".");
        // A soft break is a bare "=" at the end of a line. An escape cannot be mistaken for one,
        // because "=3D" ends in a hex digit.
        const bool soft = line.ends_with("=");
        const std::size_t content = line.size() - (soft ? 1 : 0);
        for (std::size_t i = 0; i < content; ++i) {
            if (line[i] == '=') {
                text.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                // Skips the two hex digits; the loop's own increment steps over the last of the
                // three characters.
                i += 2;
            } else {
                text.push_back(line[i]);
            }
        }
        // Only a real CR LF goes back into the text: not a soft break, and not the end of a last
        // line that has none.
        if (!soft && end < wire.size()) {
            text += "\r\n";
        }
        start = end + 2;
    }
    return text;
}

struct EncodingCase {
    const char* name;
    std::string raw;
    TransferEncoding encoding;
    Charset charset;
};

TEST(MessageBodyTest, TextThatSevenBitCannotCarryIsEncodedAndDecodesUnchanged)
{
    const std::string utf8 = "Viele Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen, bis bald und bleib gesund!\n";
    std::string cyrillic;
    for (int i = 0; i < 40; ++i) {
        cyrillic += "\xd0\x9f\xd1\x80\xd0\xb8";
    }
    const EncodingCase cases[] = {
        {"ASCII, short lines", "Hello\n.dot\n", TransferEncoding::SevenBit, Charset::Ascii},
        {"line of 998", Repeat(998, 'x'), TransferEncoding::SevenBit, Charset::Ascii},
        {"line of 999", Repeat(999, 'x'), TransferEncoding::QuotedPrintable, Charset::Ascii},
        {"2,000-byte line with spaces", Repeat(1000, 'x') + " " + Repeat(999, 'y'), TransferEncoding::QuotedPrintable,
         Charset::Ascii},
        // 998 bytes become 999 with the stuffed dot.
        {"dotted line of 998", "." + Repeat(997, 'x'), TransferEncoding::QuotedPrintable, Charset::Ascii},
        {"NUL byte", std::string("abc\0def ghi", 11), TransferEncoding::QuotedPrintable, Charset::Ascii},
        {"UTF-8", utf8, TransferEncoding::QuotedPrintable, Charset::Utf8},
        {"UTF-8 mostly non-Latin", cyrillic, TransferEncoding::Base64, Charset::Utf8},
        {"Latin-1", "Viele Gr\xfc\xdf" "e aus dem S\xfc" "den\n", TransferEncoding::QuotedPrintable, Charset::Latin1},
        // Base64 text labelled us-ascii is what filters take for disguise.
        {"ASCII never Base64", Repeat(999, '='), TransferEncoding::QuotedPrintable, Charset::Ascii},
        {"cut UTF-8 sequence", "un caf\xc3", TransferEncoding::QuotedPrintable, Charset::Latin1},
        {"overlong UTF-8", "a slash \xc0\xaf", TransferEncoding::QuotedPrintable, Charset::Latin1},
        {"surrogate in UTF-8", "\xed\xa0\x80", TransferEncoding::Base64, Charset::Latin1},
        {"trailing spaces and dots after soft breaks", Repeat(75, 'x') + ".." + Repeat(74, 'y') + " \t\n.x \n" +
             Repeat(1000, 'z'), TransferEncoding::QuotedPrintable, Charset::Ascii},
        {"equals signs", Repeat(40, '=') + "\xe2\x82\xac", TransferEncoding::Base64, Charset::Utf8},
    };
    for (const EncodingCase& c : cases) {
        SmtpMailer mailer(false, 25);
        ASSERT_TRUE(mailer.SetMessage(c.raw)) << c.name;
        EXPECT_EQ(mailer.GetDraft().GetBodyEncoding(), c.encoding) << c.name;
        EXPECT_EQ(mailer.GetDraft().GetBodyCharset(), c.charset) << c.name;
        const std::string canonical = CanonicalLineEnds(c.raw);
        if (c.encoding == TransferEncoding::QuotedPrintable) {
            bool linesFit = false;
            EXPECT_EQ(DecodeQuotedPrintable(mailer.GetDraft().GetBody(), linesFit), canonical) << c.name;
            EXPECT_TRUE(linesFit) << c.name << ": " << mailer.GetDraft().GetBody();
            if (c.charset != Charset::Ascii) {
                EXPECT_LE(mailer.GetDraft().GetBody().size(), Base64EncodedSize(canonical.size(), true)) << c.name;
            }
        } else if (c.encoding == TransferEncoding::Base64) {
            EXPECT_EQ(mailer.GetDraft().GetBody(), Base64Encode(canonical, true)) << c.name;
            EXPECT_LT(mailer.GetDraft().GetBody().size(), QuotedPrintable(canonical).size()) << c.name;
        }
    }
}

// A line holds 76 characters, including the "=" of a soft break: 76 fit whole, while 77 split into
// 75 plus "=" and the remaining two. An escape is never cut: after 74 characters "=FF" would reach
// column 77, so it moves down whole. A dot is escaped only where it starts a line, which a soft
// break can cause. A space or tab is escaped at the end of a line.
TEST(MessageBodyTest, QuotedPrintableOfKnownText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a=b", "a=3Db"},
        {"end \r\nnext\t", "end=20\r\nnext=09"},
        {".a\r\n.b", "=2Ea\r\n=2Eb"},
        {"\xc3\xbc", "=C3=BC"},
        {Repeat(76, 'x'), Repeat(76, 'x')},
        {Repeat(77, 'x'), Repeat(75, 'x') + "=\r\nxx"},
        {Repeat(75, 'x') + ".", Repeat(75, 'x') + "."},
        {Repeat(75, 'x') + ".y", Repeat(75, 'x') + "=\r\n=2Ey"},
        {Repeat(74, 'x') + "\xff" + "x", Repeat(74, 'x') + "=\r\n=FFx"},
        {Repeat(75, 'x') + " ", Repeat(75, 'x') + "=\r\n=20"},
    };
    for (const auto& [text, wire] : cases) {
        EXPECT_EQ(QuotedPrintable(text), wire) << text;
    }
}

// Text of every awkward kind: dots and spaces at every column, equals signs,
// tabs, 8-bit bytes and lines of every length, so that soft breaks land
// everywhere a line can hold one.
TEST(MessageBodyTest, QuotedPrintableOfRandomTextDecodesToIt)
{
    const std::string alphabet = "ab. =\t\xc3\xbc\xff";
    for (unsigned seed = 1; seed <= 20; ++seed) {
        // The generator's output is fixed by the C++ standard, and taking plain remainders keeps
        // it so; the seed printed on failure is enough to rebuild the same text.
        std::mt19937 random(seed);
        std::string text;
        while (text.size() < 20000) {
            const std::size_t length = random() % 300;
            for (std::size_t i = 0; i < length; ++i) {
                text.push_back(alphabet[random() % alphabet.size()]);
            }
            text += "\r\n";
        }
        const std::string wire = QuotedPrintable(text);
        bool linesFit = false;
        EXPECT_EQ(DecodeQuotedPrintable(wire, linesFit), text) << seed;
        EXPECT_TRUE(linesFit) << seed;
        // Mail relays may strip whitespace at a line's end, so none may stand there unescaped.
        // Whitespace before a soft break is fine, as the "=" follows it.
        EXPECT_EQ(wire.find(" \r\n"), std::string::npos) << seed;
        EXPECT_EQ(wire.find("\t\r\n"), std::string::npos) << seed;
    }
}

// A bare CR ends its line, so a run of CR-ended lines never adds up to one
// over-long line.
TEST(MessageBodyTest, BareCrLinesAreCountedOneByOne)
{
    std::string raw;
    for (int i = 0; i < 3; ++i) {
        raw += Repeat(900, 'A') + "\r";
    }
    SmtpMailer mailer(false, 25);
    ASSERT_TRUE(mailer.SetMessage(raw));
    EXPECT_EQ(mailer.GetDraft().GetBodyEncoding(), TransferEncoding::SevenBit);
    EXPECT_EQ(mailer.GetDraft().GetBody(), Repeat(900, 'A') + "\r\n" + Repeat(900, 'A') + "\r\n" + Repeat(900, 'A') + "\r\n");
}

TEST(MessageBodyTest, SettingTheBodyLeavesABase64HtmlBodyAlone)
{
    SmtpMailer mailer(false, 25);
    ASSERT_TRUE(mailer.SetHtmlBody(Repeat(5000, '<')));
    const std::string html = mailer.GetDraft().GetHtmlBody();
    ASSERT_TRUE(mailer.SetMessage(Repeat(3000, 'b')));
    EXPECT_EQ(mailer.GetDraft().GetHtmlBody(), html);
}

TEST(MessageBodyTest, NewBodyReplacesTheOldOne)
{
    SmtpMailer mailer(false, 25);
    ASSERT_TRUE(mailer.SetMessage(".old\n"));
    ASSERT_TRUE(mailer.SetMessage("new"));
    EXPECT_EQ(mailer.GetDraft().GetBody(), "new");
}

}  // namespace
}  // namespace mailagent
