#include <gtest/gtest.h>

#include <string>

#include "BodyText.h"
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
    return mailer.GetBody();
}

struct BodyCase {
    const char* name;
    std::string raw;
    std::string prepared;
};

TEST(MessageBodyTest, EndsLinesWithCrLfAndStuffsLeadingDots)
{
    const BodyCase cases[] = {
        {"bare LF", "a\nb", "a\r\nb"},
        {"CR LF kept", "a\r\nb", "a\r\nb"},
        {"LF first", "\n.x", "\r\n..x"},
        {"single dot", ".", ".."},
        {"two dotted lines", ".a\n.b", "..a\r\n..b"},
        {"dot after CR LF", "a\r\n.b", "a\r\n..b"},
        {"bare CR kept", "a\rb\r", "a\rb\r"},
        {"dot after bare CR", "a\r.b", "a\r.b"},
        {"empty lines", "\n\n", "\r\n\r\n"},
        {"CR CR LF", "\r\r\n", "\r\r\n"},
        {"dot mid-line", "a.b\n", "a.b\r\n"},
    };
    for (const BodyCase& c : cases) {
        EXPECT_EQ(Prepared(c.raw), c.prepared) << c.name;
    }
}

TEST(MessageBodyTest, FoldsLinesOverNineHundredNinetyEightBytes)
{
    const BodyCase cases[] = {
        {"999 bytes are too few to fold", Repeat(999, 'x'), Repeat(999, 'x')},
        {"1000 bytes, no space: after byte 998", Repeat(1000, 'x'), Repeat(998, 'x') + "\r\n" + Repeat(2, 'x')},
        {"space as byte 500: after it", Repeat(499, 'x') + " " + Repeat(500, 'x'),
         Repeat(499, 'x') + " \r\n" + Repeat(500, 'x')},
        {"space as byte 999: before it", Repeat(998, 'x') + " x", Repeat(998, 'x') + "\r\n x"},
        {"space as byte 999 wins over earlier ones", "a " + Repeat(500, 'x') + " " + Repeat(495, 'x') + " x",
         "a " + Repeat(500, 'x') + " " + Repeat(495, 'x') + "\r\n x"},
        {"space as byte 2 is never chosen", "x " + Repeat(1100, 'y'),
         "x " + Repeat(996, 'y') + "\r\n" + Repeat(104, 'y')},
        {"space as byte 3 is", "xy " + Repeat(1100, 'z'), "xy \r\n" + Repeat(998, 'z') + "\r\n" + Repeat(102, 'z')},
        {"dot as byte 999 gets stuffed", Repeat(998, 'x') + ".x", Repeat(998, 'x') + "\r\n..x"},
        {"line of 998 before CR LF", Repeat(998, 'x') + "\r\n" + Repeat(10, 'y'),
         Repeat(998, 'x') + "\r\n" + Repeat(10, 'y')},
        {"line of 998 at the end", "ab\r\n" + Repeat(998, 'x'), "ab\r\n" + Repeat(998, 'x')},
        {"long part broken again", Repeat(2500, 'x'),
         Repeat(998, 'x') + "\r\n" + Repeat(998, 'x') + "\r\n" + Repeat(504, 'x')},
        {"LF ends a line before folding", Repeat(600, 'x') + "\n" + Repeat(600, 'y'),
         Repeat(600, 'x') + "\r\n" + Repeat(600, 'y')},
        // The byte after any CR is passed over as its LF, so it is not counted.
        {"byte after a bare CR", "x\r" + Repeat(999, 'y'), "x\r" + Repeat(999, 'y')},
    };
    for (const BodyCase& c : cases) {
        EXPECT_EQ(Prepared(c.raw), c.prepared) << c.name;
    }
}

TEST(MessageBodyTest, StuffedDotCountsAsTheNewLinesFirstByte)
{
    const std::string raw = Repeat(998, 'x') + "." + Repeat(1100, 'y');
    const std::string expected = Repeat(998, 'x') + "\r\n.." + Repeat(996, 'y') + "\r\n" + Repeat(104, 'y');
    EXPECT_EQ(Prepared(raw), expected);
}

TEST(MessageBodyTest, StuffedLinesAreMeasuredAfterStuffing)
{
    // 998 bytes become 999 with the stuffed dot, and the body reaches 1000.
    const std::string raw = "." + Repeat(997, 'x') + "\nz";
    EXPECT_EQ(Prepared(raw), ".." + Repeat(996, 'x') + "\r\n" + "x\r\nz");
}

TEST(MessageBodyTest, HtmlFoldingBreaksWithoutStuffing)
{
    const std::string text = Repeat(998, 'x') + "." + Repeat(5, 'y');
    std::string html = text;
    FoldLongLines(html, DotStuffing::Off);
    EXPECT_EQ(html, Repeat(998, 'x') + "\r\n." + Repeat(5, 'y'));
    std::string plain = text;
    FoldLongLines(plain, DotStuffing::On);
    EXPECT_EQ(plain, Repeat(998, 'x') + "\r\n.." + Repeat(5, 'y'));
}

TEST(MessageBodyTest, SettingTheBodyLeavesABase64HtmlBodyAlone)
{
    SmtpMailer mailer(false, 25);
    ASSERT_TRUE(mailer.SetHtmlBody(Repeat(5000, '<')));
    const std::string html = mailer.GetHtmlBody();
    ASSERT_TRUE(mailer.SetMessage(Repeat(3000, 'b')));
    EXPECT_EQ(mailer.GetHtmlBody(), html);
}

TEST(MessageBodyTest, NewBodyReplacesTheOldOne)
{
    SmtpMailer mailer(false, 25);
    ASSERT_TRUE(mailer.SetMessage(".old\n"));
    ASSERT_TRUE(mailer.SetMessage("new"));
    EXPECT_EQ(mailer.GetBody(), "new");
}

}  // namespace
}  // namespace mailagent
