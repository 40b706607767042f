#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "test_message_zone.h"
#include "MessageIdMask.h"
#include "DataStream.h"
#include "MessageComposer.h"
#include "SmtpMailer.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "<fixed.id@example.test>";
constexpr const char* kOuter = "bounds=_NextP_0056wi_0_8_ty789432_tp";
constexpr const char* kInner = "inner_jfd_0078hj_0_8_part_tp";
constexpr const char* kTextPartHeader =
    "Content-type: text/plain; charset=us-ascii\r\nContent-transfer-encoding: 7BIT\r\n\r\n";

// Gives each test one fixed moment, a fixed zone and a directory of its own, so expected dates and
// file names can be written out literally.
class MessageComposeTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& content) { return scratch_.Write(name, content); }

    // 5 March 2008, 13:03:09 UTC.
    const std::time_t now_ = UtcTime(2008, 3, 5, 13, 3, 9);
    // Held for the whole test, because the Date line is written in local time; here it reads
    // 13:03:09 +0000. A test that needs another zone sets its own on top.
    const ScopedTimeZone zone_{"UTC0"};
    test::TemporaryDirectory scratch_{"mailagent-compose"};
    const fs::path& dir_ = scratch_.Path();
};

// The text between the Reply-To line and the Date line.
std::string RecipientLines(const std::string& text)
{
    // Starts after the Reply-To line's CR LF. The result is empty when no To or Cc line is
    // written. MIME header lines also stand before Date, so this suits only messages that have
    // none.
    const std::size_t start = text.find("\r\n", text.find("Reply-To: ")) + 2;
    return text.substr(start, text.find("Date: ") - start);
}

// The same message filled into a mailer and into a draft alone, composed
// from each: the DATA text is the same, byte for byte.
TEST_F(MessageComposeTest, WorkedExampleWithOneAttachment)
{
    const ScopedTimeZone oneHourEast("CET-1");
    SmtpMailer mailer("ann@example.org", "<bob@example.com> Bob Sender", "Notes", "Hello,\nsee the notes.",
                      "mail.example.com", 25, false);
    mailer.AddRecipient("Carl <carl@example.net>", kTo);
    mailer.AddRecipient("dora@example.org", kCc);
    mailer.AddRecipient("eve@example.org", kBcc);
    ASSERT_TRUE(mailer.AddAttachment(Write("notes.txt", std::string(60, 'n'))));
    MessageDraft draft;
    ASSERT_TRUE(draft.SetSender("<bob@example.com> Bob Sender"));
    ASSERT_TRUE(draft.AddRecipient("ann@example.org", kTo));
    ASSERT_TRUE(draft.AddRecipient("Carl <carl@example.net>", kTo));
    ASSERT_TRUE(draft.AddRecipient("dora@example.org", kCc));
    ASSERT_TRUE(draft.AddRecipient("eve@example.org", kBcc));
    ASSERT_TRUE(draft.SetSubject("Notes"));
    ASSERT_TRUE(draft.SetBody("Hello,\nsee the notes."));
    ASSERT_TRUE(draft.AddAttachment((dir_ / "notes.txt").string()));

    std::string base64;
    for (int i = 0; i < 19; ++i) {
        base64 += "bm5u";
    }
    base64 += "\r\nbm5u";
    const std::string expected = std::string() +
        "From: Bob Sender <bob@example.com>\r\n"
        "Reply-To: bob@example.com\r\n"
        "To: ann@example.org,\r\n"
        " Carl <carl@example.net>\r\n"
        "Cc: dora@example.org\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed;\r\n"
        "\tboundary=\"bounds=_NextP_0056wi_0_8_ty789432_tp\"\r\n"
        "Date: 05 Mar 2008 14:03:09 +0100\r\n"
        "Message-ID: <fixed.id@example.test>\r\n"
        "Subject: Notes\r\n"
        "\r\n"
        "This is a MIME encapsulated message\r\n"
        "\r\n"
        "--bounds=_NextP_0056wi_0_8_ty789432_tp\r\n"
        "Content-type: text/plain; charset=us-ascii\r\n"
        "Content-transfer-encoding: 7BIT\r\n"
        "\r\n"
        "Hello,\r\n"
        "see the notes.\r\n"
        "\r\n"
        "--bounds=_NextP_0056wi_0_8_ty789432_tp\r\n"
        "Content-Type: text/plain;\r\n"
        "\tname=\"notes.txt\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
        "\r\n" +
        base64 + "\r\n"
        "\r\n"
        "--bounds=_NextP_0056wi_0_8_ty789432_tp--\r\n"
        "\r\n"
        ".\r\n";
    EXPECT_EQ(mailer.ComposeMessage(now_, kId), expected);
    const Bytes composed = ComposeMessage(draft, now_, kId);
    EXPECT_EQ(composed + ".\r\n", expected) << "the text itself ends with its last line";
    EXPECT_EQ(DataStreamText(composed), expected);
}

// Composed again under a header fixed once, a draft whose attachment and
// body text changed meanwhile keeps every header line and its boundaries;
// only the parts follow the draft. Dots stay as given until the DATA stream.
TEST_F(MessageComposeTest, AFixedHeaderStaysWhileThePartsAreBuiltAgain)
{
    MessageDraft draft;
    ASSERT_TRUE(draft.SetSender("Ann <ann@example.org>"));
    ASSERT_TRUE(draft.AddRecipient("bob@example.org", kTo));
    ASSERT_TRUE(draft.SetSubject("Twice"));
    ASSERT_TRUE(draft.SetBody(".leading dot\n"));
    ASSERT_TRUE(draft.AddAttachment(Write("a.txt", "first")));
    const FixedHeader header = FixHeader(draft, ShapeOf(draft), now_, kId);
    const Bytes before = ComposeMessage(draft, header);

    draft.ClearAttachments();
    ASSERT_TRUE(draft.AddAttachment(Write("a.txt", "second, longer")));
    const Bytes after = ComposeMessage(draft, header);
    ASSERT_TRUE(before.starts_with(header.block));
    ASSERT_TRUE(after.starts_with(header.block));
    EXPECT_NE(after.find(Base64Encode("second, longer", true)), std::string::npos) << after;
    EXPECT_EQ(after.find(Base64Encode("first", true)), std::string::npos) << after;
    EXPECT_NE(after.find("\r\n\r\n.leading dot\r\n"), std::string::npos) << after;
    EXPECT_NE(DataStreamText(after).find("\r\n\r\n..leading dot\r\n"), std::string::npos);

    // A header fixed plain sends the body alone, whatever the draft holds.
    const FixedHeader plain = FixHeader(draft, BodyShape::Plain, now_, kId);
    EXPECT_EQ(ComposeMessage(draft, plain), plain.block + ".leading dot\r\n\r\n");
}

// Short ASCII text needs no MIME lines. A sender without a name leaves a space at the end of the
// From line. The text's own line end is kept, and the CR LF before the final dot comes on top, so
// an empty line shows between them.
TEST_F(MessageComposeTest, PlainMessageHasNoMimeHeader)
{
    const SmtpMailer mailer("to@example.org", "from@example.com", "Plain", "body\n", "host", 25, false);
    EXPECT_EQ(mailer.ComposeMessage(now_, kId),
              "From: from@example.com \r\n"
              "Reply-To: from@example.com\r\n"
              "To: to@example.org\r\n"
              "Date: 05 Mar 2008 13:03:09 +0000\r\n"
              "Message-ID: <fixed.id@example.test>\r\n"
              "Subject: Plain\r\n"
              "\r\n"
              "body\r\n"
              "\r\n.\r\n");
}

// A mailer with nothing set still yields the fixed header lines and the closing dot. To and Cc are
// dropped altogether, since neither has a recipient to name.
TEST_F(MessageComposeTest, EmptyPartsLeaveOnlyTheirFixedText)
{
    const SmtpMailer mailer(false, 25);
    EXPECT_EQ(mailer.ComposeMessage(now_, kId),
              "From:  \r\nReply-To: \r\nDate: 05 Mar 2008 13:03:09 +0000\r\nMessage-ID: <fixed.id@example.test>\r\n"
              "Subject: \r\n\r\n\r\n.\r\n");
}

// Recipients are grouped by kind, To before Cc, whatever order they were added in. In the mixed
// case c1, t1, b, t2, c2 come out as t1, t2 and then c1, c2, with b left out. Further addresses go
// on lines of their own that start with a space, which makes them continuations of the same
// header.
TEST_F(MessageComposeTest, NamesToAndCcRecipientsButNeverBcc)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, RecipientKind>> recipients;
        const char* lines;
    };
    const Case cases[] = {
        {"one To", {{"a@x", kTo}}, "To: a@x\r\n"},
        {"three To", {{"a@x", kTo}, {"B <b@x>", kTo}, {"c@x", kTo}}, "To: a@x,\r\n B <b@x>,\r\n c@x\r\n"},
        {"only Cc", {{"a@x", kCc}, {"b@x", kCc}}, "Cc: a@x,\r\n b@x\r\n"},
        {"only Bcc", {{"a@x", kBcc}}, ""},
        {"mixed keeps order within a kind",
         {{"c1@x", kCc}, {"t1@x", kTo}, {"b@x", kBcc}, {"t2@x", kTo}, {"c2@x", kCc}},
         "To: t1@x,\r\n t2@x\r\nCc: c1@x,\r\n c2@x\r\n"},
    };
    for (const Case& c : cases) {
        SmtpMailer mailer(false, 25);
        mailer.SetSender("s@x");
        for (const auto& [text, kind] : c.recipients) {
            mailer.AddRecipient(text, kind);
        }
        EXPECT_EQ(RecipientLines(mailer.ComposeMessage(now_, kId)), c.lines) << c.name;
    }
}

// Only the text after the last dot counts: "archive.tar.gz" is gzip, and "a.gif.zz9" does not fall
// back to the gif before it. A name that is all extension, such as ".gif", still matches, while
// "notjpeg" has no dot and gets the general type.
TEST(MessageContentTypeTest, TakesTheSystemTypeOfTheExtensionInAnyCase)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a.gif", "image/gif"},
        {"photo.jpg", "image/jpeg"},
        {"photo.JPG", "image/jpeg"},
        {"image.jpeg", "image/jpeg"},
        {"notes.txt", "text/plain"},
        {"page.html", "text/html"},
        {"page.HtM", "text/html"},
        {"report.pdf", "application/pdf"},
        {"z.zip", "application/zip"},
        {"archive.tar.gz", "application/gzip"},
        {".gif", "image/gif"},
        {"notjpeg", "application/octet-stream"},
        {"a.gif.zz9", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"a.no-such-extension", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        // The line ends in a semicolon because the name parameter follows it as a continuation
        // line.
        EXPECT_EQ(ContentTypeLine(name), std::string("Content-Type: ") + type + ";\r\n") << name;
    }
}

std::string AfterSubject(const std::string& text)
{
    // The first empty line ends the header block, so the result starts with the first line of the
    // body.
    return text.substr(text.find("\r\n\r\n") + 4);
}

TEST_F(MessageComposeTest, HtmlBodyWithoutAttachmentsClosesTheOuterPart)
{
    SmtpMailer mailer("a@x", "s@x", "html", "text", "host", 25, false);
    ASSERT_TRUE(mailer.SetHtmlBody("<b>hi</b>"));
    const std::string html = mailer.GetDraft().GetHtmlBody();
    EXPECT_EQ(AfterSubject(mailer.ComposeMessage(now_, kId)),
              std::string("This is a MIME encapsulated message\r\n\r\n--") + kOuter + "\r\n" +
                  "Content-Type: multipart/alternative;\r\n\tboundary=\"" + kInner + "\"\r\n" +
                  "\r\n\r\n--" + kInner + "\r\n" + kTextPartHeader + "text" +
                  "\r\n\r\n--" + kInner + "\r\n" +
                  "Content-type: text/html; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                  html + "\r\n\r\n--" + kInner + "--\r\n" +
                  "\r\n--" + kOuter + "--\r\n" + "\r\n.\r\n");
}

// With an attachment to come, the outer delimiter after the alternative part is an open one,
// without the trailing "--". The closing form appears only behind the last attachment, whose
// content "abc" is "YWJj" in Base64.
TEST_F(MessageComposeTest, HtmlBodyWithAttachmentsContinuesTheOuterPart)
{
    SmtpMailer mailer("a@x", "s@x", "html", "text", "host", 25, false);
    ASSERT_TRUE(mailer.SetHtmlBody("<b>hi</b>"));
    ASSERT_TRUE(mailer.AddAttachment(Write("x.zip", "abc")));
    const std::string text = mailer.ComposeMessage(now_, kId);
    const std::string closedAlternative = std::string("--") + kInner + "--\r\n\r\n--" + kOuter + "\r\n";
    EXPECT_NE(text.find(closedAlternative + "Content-Type: application/zip;\r\n"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(std::string("YWJj\r\n\r\n--") + kOuter + "--\r\n\r\n.\r\n")) << text;
}

// The body and the second file are both empty, yet their part headers and delimiters are still
// written in full. The name "two" has no extension and so gets the general type.
TEST_F(MessageComposeTest, EveryAttachmentButTheLastIsFollowedByAnOpenDelimiter)
{
    SmtpMailer mailer("a@x", "s@x", "two", "", "host", 25, false);
    ASSERT_TRUE(mailer.AddAttachment(Write("one.gif", "abc")));
    ASSERT_TRUE(mailer.AddAttachment(Write("two", "")));
    EXPECT_EQ(AfterSubject(mailer.ComposeMessage(now_, kId)),
              std::string("This is a MIME encapsulated message\r\n\r\n--") + kOuter + "\r\n" + kTextPartHeader +
                  "\r\n\r\n--" + kOuter + "\r\n" +
                  "Content-Type: image/gif;\r\n\tname=\"one.gif\"\r\nContent-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=\"one.gif\"\r\n\r\nYWJj" +
                  "\r\n\r\n--" + kOuter + "\r\n" +
                  "Content-Type: application/octet-stream;\r\n\tname=\"two\"\r\nContent-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=\"two\"\r\n\r\n" +
                  "\r\n\r\n--" + kOuter + "--\r\n" + "\r\n.\r\n");
}

// The largest time value has no calendar date that localtime can express. The message is still
// composed, with Message-ID following straight after the recipients.
TEST_F(MessageComposeTest, DateLineIsLeftOutWithoutLocalTime)
{
    const SmtpMailer mailer("a@x", "s@x", "s", "b", "host", 25, false);
    const std::string text = mailer.ComposeMessage(std::numeric_limits<std::time_t>::max(), kId);
    EXPECT_EQ(text.find("Date:"), std::string::npos);
    EXPECT_NE(text.find("To: a@x\r\nMessage-ID: <fixed.id@example.test>\r\nSubject: s\r\n\r\nb\r\n.\r\n"),
              std::string::npos)
        << text;
}

TEST_F(MessageComposeTest, ClockedFormTakesTheCurrentTime)
{
    const SmtpMailer mailer("a@x", "s@x", "s", "b", "host", 25, false);
    // The clock is read on both sides of the call, as the second may change in between. The
    // message must match one of the two readings, which holds as long as they are at most a second
    // apart.
    const std::time_t before = std::time(nullptr);
    // This form creates its own Message-ID, which differs from call to call; masking it makes the
    // text comparable with the forms that are given one.
    const std::string text = test::WithMessageIdMasked(mailer.ComposeMessage());
    const std::time_t after = std::time(nullptr);
    const bool dated = text == mailer.ComposeMessage(before, test::kMaskedMessageId) ||
                       text == mailer.ComposeMessage(after, test::kMaskedMessageId);
    EXPECT_TRUE(dated) << text;
}

// The header block's lines, up to the empty line that ends it.
std::vector<std::string> HeaderLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        // An empty line sits exactly at the start position, which ends the header. The npos test
        // stops the loop for a text that has no such line.
        if (end == std::string::npos || end == start) {
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// Every value that reaches a header is tried here: recipient, sender name and address, subject,
// copy recipient and file name. The line breaks are removed and the rest is kept, so "to@x\r\nBcc:
// hidden@x" becomes the single harmless-looking value "to@xBcc: hidden@x" inside the To line.
TEST_F(MessageComposeTest, CrAndLfInHeaderValuesCannotStartANewHeader)
{
    SmtpMailer mailer("to@x\r\nBcc: hidden@x", "Bob\r\nX-From-Name: 1 <s@x\nX-From-Address: 1>",
                      "Hi\r\nBcc: evil@x\r\n\r\nforged body", "body", "host", 25, false);
    mailer.AddRecipient("cc@x\rX-Cc: 1", kCc);
    // The file really has CR and LF in its name, which POSIX file systems allow.
    ASSERT_TRUE(mailer.AddAttachment(Write("evil\r\nX-File: 1.txt", "abc")));
    const std::string text = mailer.ComposeMessage(now_, kId);

    // The sender's name is quoted because a colon is left in it after the line breaks are gone.
    const std::vector<std::string> expected = {
        "From: \"BobX-From-Name: 1\" <s@xX-From-Address: 1>",
        "Reply-To: s@xX-From-Address: 1",
        "To: to@xBcc: hidden@x",
        "Cc: cc@xX-Cc: 1",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed;",
        std::string("\tboundary=\"") + kOuter + "\"",
        "Date: 05 Mar 2008 13:03:09 +0000",
        "Message-ID: <fixed.id@example.test>",
        "Subject: HiBcc: evil@xforged body",
    };
    // Comparing the whole list also catches an additional line, which a search for the expected
    // ones would miss.
    EXPECT_EQ(HeaderLines(text), expected);
    EXPECT_NE(text.find("Content-Type: text/plain;\r\n\tname=\"evilX-File: 1.txt\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Disposition: attachment; filename=\"evilX-File: 1.txt\"\r\n\r\nYWJj"),
              std::string::npos);
}

}  // namespace
}  // namespace mailagent

namespace mailagent {
namespace {

// Returns the lines from MIME-Version up to the Date line, or an empty string if the message has
// no MIME header. Searching with the CR LF in front matches only at the start of a line; the two
// characters are then left out of the result.
std::string BetweenDateAndBody(const std::string& text)
{
    const std::size_t start = text.find("\r\nMIME-Version: ");
    return start == std::string::npos ? std::string() : text.substr(start + 2, text.find("Date: ") - start - 2);
}

// The declaration appears only when the body had to be encoded. The 1,200-character line is pure
// ASCII but longer than 998, so it is declared as us-ascii in quoted-printable.
TEST(MessageComposeMimeTest, SinglePartTextDeclaresWhatSevenBitCannotCarry)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain ASCII\n", ""},
        {"Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen und viele weitere Worte\n",
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"},
        {"Gr\xfc\xdf" "e aus dem S\xfc" "den und viele weitere Worte\n",
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"},
        {std::string(1200, 'x'),
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"},
    };
    for (const auto& [body, mime] : cases) {
        const SmtpMailer mailer("a@example.org", "s@example.org", "s", body, "host", 25, false);
        // Time zero and the machine's own zone will do here, because the Date line lies outside
        // the part compared.
        EXPECT_EQ(BetweenDateAndBody(mailer.ComposeMessage(0, kId)), mime) << body;
    }
}

// Text and HTML parts each name their own charset and encoding: the same accented word travels as
// quoted-printable in the one and as Base64 in the other.
TEST(MessageComposeMimeTest, PartsDeclareTheCharsetOfTheirText)
{
    SmtpMailer mailer("a@example.org", "s@example.org", "s", "caf\xc3\xa9 au lait, und so weiter und so fort\n",
                      "host", 25, false);
    ASSERT_TRUE(mailer.SetHtmlBody("<p>caf\xc3\xa9</p>"));
    const std::string text = mailer.ComposeMessage(0, kId);
    EXPECT_NE(text.find("Content-type: text/plain; charset=utf-8\r\nContent-transfer-encoding: quoted-printable\r\n"
                        "\r\ncaf=C3=A9 au lait"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Content-type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"),
              std::string::npos)
        << text;
}

// The fixed boundaries are kept for every message that does not quote them,
// so a quoting body is the only one whose delimiters change.
TEST(MessageComposeMimeTest, ABodyThatHoldsABoundaryGetsRandomOnes)
{
    test::TemporaryDirectory scratch("mailagent-boundary");
    // Quoting either boundary must replace both, so the checks below are the same for the two
    // rounds.
    for (const char* quoted : {kOuter, kInner}) {
        SmtpMailer mailer("a@example.org", "s@example.org", "s", std::string("see\n--") + quoted + "\n", "host", 25,
                          false);
        ASSERT_TRUE(mailer.SetHtmlBody("<p>x</p>"));
        ASSERT_TRUE(mailer.AddAttachment(scratch.Write("a.txt", "a")));
        const std::string text = mailer.ComposeMessage(0, kId);
        // The body's own line, and nothing else, still names the fixed boundary.
        const std::size_t first = text.find(quoted);
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(text.find(quoted, first + 1), std::string::npos) << text;
        const std::size_t outer = text.find("\tboundary=\"bounds=_NextP_");
        const std::size_t inner = text.find("\tboundary=\"inner=_");
        ASSERT_NE(outer, std::string::npos) << text;
        ASSERT_NE(inner, std::string::npos) << text;
        // 11 is the length of the tab, the word boundary, the equals sign and the opening quote;
        // the value runs to the next quote.
        const std::string outerValue = text.substr(outer + 11, text.find('"', outer + 11) - outer - 11);
        // The prefix is shared with the fixed outer boundary, so the length tells them apart: 14 +
        // 32 = 46 characters here, against 36 for the fixed one.
        EXPECT_EQ(outerValue.size(), std::string("bounds=_NextP_").size() + 32) << outerValue;
        // The closing delimiter must use the very value the header declared, or a reader would not
        // find the end of the message.
        EXPECT_NE(text.find("\r\n--" + outerValue + "--\r\n"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace mailagent
