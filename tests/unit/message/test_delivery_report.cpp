// The delivery status notification as text: the Status of every kind of
// reply, folding and wrapping that keep lines within 998 octets without
// cutting a character, the boundary, and replies or addresses that try to
// add lines of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeliveryReport.h"
#include "DeliveryReportText.h"
#include "HeaderText.h"

namespace mailagent {
namespace {

// 31 Dec 2026 06:53:20 UTC. The other times are set from it: the last attempt 30 seconds later,
// the notice itself after 60.
constexpr std::int64_t kArrival = 1798700000;

// A complete input with one recipient, whose action, status and expiry stay at their defaults.
// Tests change single fields of it through recipients[0] before composing.
DeliveryReportInput FailedNotice(const std::string& diagnostic)
{
    DeliveryReportInput input;
    input.reportingMta = "box.example.org";
    input.noticeFrom = "Mail Delivery System <MAILER-DAEMON@box.example.org>";
    input.noticeTo = "root@box.example.org";
    input.arrivalDate = kArrival;
    input.now = kArrival + 60;
    input.messageId = "<notice.1@box.example.org>";
    input.originalSubject = "nightly backup";
    RecipientReport recipient;
    recipient.address = "bob@example.com";
    recipient.remoteMta = "mx.example.com";
    recipient.diagnostic = diagnostic;
    recipient.lastAttempt = kArrival + 30;
    input.recipients.push_back(recipient);
    // Ends after the last field's CR LF, without the blank line. A test that needs a whole message
    // adds "\r\n" and a body itself.
    input.originalHeader = "From: root@box.example.org\r\nTo: bob@example.com\r\nSubject: nightly backup\r\n";
    return input;
}

// Splits at CR LF only, so a lone CR or LF stays inside its line, where ExpectWellFormedLines can
// find it. "a\r\nb\r\n" gives two lines, with no empty one at the end.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        // Text after the last CR LF is kept as a line of its own, so an unfinished line is still
        // checked.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Every line ends in CR LF, holds no other CR or LF and fits in 998 octets;
// each line's bytes are whole UTF-8 characters.
void ExpectWellFormedLines(const std::string& text)
{
    // A failed assertion here leaves only this helper; the calling test goes on with its own
    // checks.
    ASSERT_TRUE(text.ends_with("\r\n"));
    for (const std::string& line : LinesOf(text)) {
        EXPECT_LE(line.size(), kMaxReportLineBytes) << line.substr(0, 60);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 60);
        // A fold inside a multi-byte character would leave broken UTF-8 on both sides, and the
        // check counts on CharsetOf to call such a line Latin1.
        EXPECT_NE(CharsetOf(line), Charset::Latin1) << "a character cut: " << line.substr(0, 60);
    }
}

// The lines that start a field of the notice's own header.
std::vector<std::string> NoticeHeaderNames(const std::string& notice)
{
    std::vector<std::string> names;
    // The + 2 keeps the CR LF of the last field, so the cut ends with a complete line and stops
    // before the blank one.
    for (const std::string& line : LinesOf(notice.substr(0, notice.find("\r\n\r\n") + 2))) {
        // Lines that begin with a space or tab continue the field above and are passed over. A
        // line without a colon is taken whole, so stray text in the header also shows up in the
        // list.
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    }
    return names;
}

// One recipient's state and the Status it must give: status is the code already given, which may
// be empty or malformed, and diagnostic is the server's reply.
struct StatusCase {
    const char* name;
    ReportAction action;
    std::string status;
    std::string diagnostic;
    bool expired;
    std::string expected;
};

TEST(DeliveryReportStatus, FromTheEnhancedCodeTheBasicCodeOrTheKind)
{
    // The cases fix an order of precedence. A well-formed given status wins, so 5.1.1 stands
    // against 5.7.1 in the reply; the malformed "5.1" gives way to the reply's 5.3.4. An enhanced
    // code counts only if its class matches the basic code: "550 4.2.2" yields 5.0.0. Expiry gives
    // 4.4.7 only when no reply exists; with "421 4.7.0" the server's code stands. Without any
    // usable code the action decides: 5.0.0 failed, 4.0.0 delayed, 2.0.0 relayed.
    const std::vector<StatusCase> cases = {
        {"given", ReportAction::Failed, "5.1.1", "550 5.7.1 other", false, "5.1.1"},
        {"givenThreeDigitParts", ReportAction::Failed, "5.123.456", "", false, "5.123.456"},
        {"enhancedInReply", ReportAction::Failed, "", "550 5.1.1 <bob@example.com>: unknown", false, "5.1.1"},
        {"enhancedAfterHyphen", ReportAction::Failed, "", "550-5.2.2 mailbox full", false, "5.2.2"},
        {"basic5", ReportAction::Failed, "", "554 no thanks", false, "5.0.0"},
        {"basic4", ReportAction::Delayed, "", "451 try later", false, "4.0.0"},
        {"basicOnly", ReportAction::Failed, "", "550", false, "5.0.0"},
        {"enhancedOfAnotherClass", ReportAction::Failed, "", "550 4.2.2 confused", false, "5.0.0"},
        {"malformedGiven", ReportAction::Failed, "5.1", "552 5.3.4 too big", false, "5.3.4"},
        {"givenClass3", ReportAction::Failed, "3.1.1", "", false, "5.0.0"},
        {"partTooLong", ReportAction::Failed, "", "550 5.1234.1 odd", false, "5.0.0"},
        {"expiredNoReply", ReportAction::Failed, "", "", true, "4.4.7"},
        {"expiredWithReply", ReportAction::Failed, "", "421 4.7.0 come back later", true, "4.7.0"},
        {"noReplyFailed", ReportAction::Failed, "", "", false, "5.0.0"},
        {"noReplyDelayed", ReportAction::Delayed, "", "", false, "4.0.0"},
        {"delivered", ReportAction::Delivered, "", "250 2.6.0 queued", false, "2.6.0"},
        {"relayedNoReply", ReportAction::Relayed, "", "", false, "2.0.0"},
        {"notAReply", ReportAction::Failed, "", "connection refused", false, "5.0.0"},
        {"codeRunsOn", ReportAction::Failed, "", "5501 x", false, "5.0.0"},
        {"controlsBefore", ReportAction::Failed, "", "\r\n550 5.1.2 no domain", false, "5.1.2"},
    };
    for (const StatusCase& c : cases) {
        RecipientReport recipient;
        recipient.action = c.action;
        recipient.status = c.status;
        recipient.diagnostic = c.diagnostic;
        recipient.expired = c.expired;
        EXPECT_EQ(ReportStatus(recipient), c.expected) << c.name;
    }
}

TEST(DeliveryReportWords, TheAdviceFollowsTheStatus)
{
    // Near neighbours guard against matching by prefix: 5.1.10 has advice of its own, not that of
    // 5.1.1, and 5.10.1 must fall to the general words like 5.0.0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5.1.1", "knows no mailbox of this name"},
        {"5.1.10", "refused as it is written"},
        {"5.1.2", "names no domain that receives mail"},
        {"5.2.2", "mailbox is full"},
        {"4.2.1", "does not take mail at present"},
        {"5.3.4", "larger than the receiving server accepts"},
        {"4.4.7", "before the mail system gave up"},
        {"5.4.4", "could not be reached"},
        {"5.7.1", "under its own rules"},
        {"5.10.1", "The reply above says why"},
        {"5.0.0", "The reply above says why"},
    };
    for (const auto& [status, words] : cases) {
        DeliveryReportInput input = FailedNotice("");
        input.recipients[0].status = status;
        std::string text = HumanReadableText(input, false);
        // Undoes the wrapping so that a phrase split over two lines is still found. CR LF and the
        // four-space indent are six characters, replaced by one space; each pass removes one such
        // break, so the loop ends.
        for (std::size_t at; (at = text.find("\r\n    ")) != std::string::npos;) text.replace(at, 6, " ");
        EXPECT_NE(text.find("What you can do: "), std::string::npos) << status;
        EXPECT_NE(text.find(words), std::string::npos) << status << "\n" << text;
    }
}

TEST(DeliveryReportText, PrintableLineTakesEveryControlAndBrokenByteOut)
{
    // The explicit length carries the text past the NUL in its middle, where a plain C string
    // would end. It counts the 19 characters written and the literal's closing NUL, so the input
    // also ends in control bytes, which must leave no space behind.
    EXPECT_EQ(PrintableLine(std::string("550 a\r\nBcc: x\x00y\t z\x7f", 20)), "550 a Bcc: x y z");
    EXPECT_EQ(PrintableLine("  \r\n"), "");
    // The byte ff and the c3 with nothing after it each become one question mark, while the
    // complete two-byte character stays.
    EXPECT_EQ(PrintableLine("K\xc3\xb6ln \xff\xc3"), "K\xc3\xb6ln ??");
    // The backslash is escaped too, as \x{5C}, so a backslash in the input cannot be mistaken for
    // the start of an escape.
    EXPECT_EQ(AsciiLine("K\xc3\xb6ln \\ \xf0\x9f\x93\xa7"), "K\\x{F6}ln \\x{5C} \\x{1F4E7}");
    // The second argument names further ASCII characters to escape, here + as 2B and = as 3D.
    EXPECT_EQ(AsciiLine("a+b=c", "+="), "a\\x{2B}b\\x{3D}c");
}

TEST(DeliveryReportText, FoldedFieldsUnfoldToTheValueAndFit)
{
    const std::string words = "550 5.1.1 " + std::string(40, 'w') + " " + std::string(50, 'x') + " end";
    const std::string folded = FoldedField("Diagnostic-Code", "smtp; " + words);
    ExpectWellFormedLines(folded);
    for (const std::string& line : LinesOf(folded)) EXPECT_LE(line.size(), kFoldedLineChars) << line;
    std::string unfolded = folded.substr(0, folded.size() - 2);
    // Only the CR LF is removed, not the space after it. The result equals the input only if each
    // fold was put before a space that was already there.
    for (std::size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
    EXPECT_EQ(unfolded, "Diagnostic-Code: smtp; " + words);

    // One word longer than any line: broken by folds, every piece kept.
    const std::string word(3000, 'y');
    const std::string broken = FoldedField("Diagnostic-Code", "smtp; " + word);
    ExpectWellFormedLines(broken);
    std::string joined;
    // Here the folds fall inside the word, so the space that starts a continuation line is taken
    // off. The space after "smtp;" goes with it, being the place of the first fold, which is why
    // the expected text has none there.
    for (const std::string& line : LinesOf(broken)) joined += line.substr(line[0] == ' ' ? 1 : 0);
    EXPECT_EQ(joined, "Diagnostic-Code: smtp;" + word);
}

TEST(DeliveryReportText, WrappedProseNeverCutsACharacter)
{
    // Two-, three- and four-byte characters in a word far longer than a line.
    std::string word;
    // Nine bytes a round, 2700 in all, with no space to break at; the wrapper has to cut the word
    // itself, and only between characters.
    for (int i = 0; i < 300; ++i) word += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa7";
    const std::string text = "The server said: " + word + " and more words after it";
    const std::string wrapped = WrappedParagraph(text, "    ");
    ExpectWellFormedLines(wrapped);
    std::string joined;
    for (const std::string& line : LinesOf(wrapped)) {
        EXPECT_TRUE(line.starts_with("    ")) << line;
        EXPECT_LE(line.size(), kProseLineChars) << line;
        // The added space stands for the line break, so a long word comes back in pieces. The
        // check below therefore looks only for its first 40 bytes, which must stay together on one
        // line.
        joined += line.substr(4) + " ";
    }
    EXPECT_NE(joined.find(word.substr(0, 40)), std::string::npos);
}

TEST(DeliveryReport, LinesFitAndTheBoundaryOccursOnlyAsADelimiter)
{
    // A long reply with UTF-8, an original whose lines look like delimiters.
    std::string reply = "550 5.7.1 ";
    // 21 bytes, 200 times: 4200 bytes without a space, so the reply cannot be folded at blanks
    // alone.
    for (int i = 0; i < 200; ++i) reply += "r\xc3\xa9ponse-sans-espace-";
    DeliveryReportInput input = FailedNotice(reply);
    input.originalHeader = "Subject: " + std::string(1500, 's') + "\r\n--=_report_\r\nX: \xc3\xa9\r\n";
    input.originalMessage = input.originalHeader + "\r\n--=_report_0123\r\nbody\r\n";
    const std::string notice = ComposeDeliveryReport(input);
    ExpectWellFormedLines(notice);
    // The 10 is the length of boundary=" with its quote, so the value starts right after it and
    // runs to the next quote.
    const std::size_t at = notice.find("boundary=\"") + 10;
    const std::string boundary = notice.substr(at, notice.find('"', at) - at);
    ASSERT_TRUE(boundary.starts_with("=_report_"));
    std::size_t count = 0;
    // Counts the boundary anywhere in the notice, not just at line starts. A sixth hit would mean
    // that it also occurs in the content.
    for (std::size_t pos = notice.find(boundary); pos != std::string::npos; pos = notice.find(boundary, pos + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 5U) << "the parameter, three delimiters and the closing one";
    EXPECT_NE(notice.find("\r\n--" + boundary + "--\r\n"), std::string::npos);
}

TEST(DeliveryReport, RepliesAndAddressesCannotAddLines)
{
    // The values try CR LF, a lone LF and a lone CR, since any of them could end a line for some
    // reader.
    DeliveryReportInput input = FailedNotice("550 no\r\nBcc: victim@example.net\r\n\r\n--x\nInjected: 1");
    input.noticeTo = "root@box.example.org\r\nBcc: victim@example.net";
    input.originalSubject = "s\r\nBcc: victim@example.net";
    input.recipients[0].address = "bob@example.com\nAction: delivered";
    input.recipients[0].originalAddress = "rfc822;bob\r\nStatus: 2.0.0";
    input.recipients[0].remoteMta = "mx\r\nX-Evil: 1";
    input.reportingMta = "box\rArrival-Date: never";
    input.envelopeId = "id\nX-Evil: 2";
    const std::string notice = ComposeDeliveryReport(input);
    ExpectWellFormedLines(notice);
    for (const std::string& line : LinesOf(notice)) {
        // The injected words may remain within a value; what must not happen is that a line begins
        // with them.
        for (const char* field : {"Bcc:", "Injected:", "X-Evil:", "Status: 2.0.0", "Action: delivered",
                                  "Arrival-Date: never"}) {
            EXPECT_FALSE(line.starts_with(field)) << line;
        }
    }
    // The full list in order, so that an added field fails the test even if its name is not among
    // those looked for above.
    const std::vector<std::string> expected = {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                               "Auto-Submitted", "Content-Type"};
    EXPECT_EQ(NoticeHeaderNames(notice), expected);
}

TEST(DeliveryReport, WholeOriginalOnlyWhenItFits)
{
    DeliveryReportInput input = FailedNotice("550 5.1.1 unknown");
    input.originalMessage = input.originalHeader + "\r\nhello\r\n";
    EXPECT_NE(ComposeDeliveryReport(input).find("Content-Type: message/rfc822"), std::string::npos);

    // Three reasons to return only the header: header and body together exceed the size limit, one
    // line is a byte too long, or the text holds a NUL. The length 10 keeps the bytes after that
    // NUL.
    const std::vector<std::string> unfit = {
        input.originalHeader + "\r\n" + std::string(kMaxReturnedMessageBytes, 'a') + "\r\n",
        input.originalHeader + "\r\n" + std::string(kMaxReportLineBytes + 1, 'a') + "\r\n",
        input.originalHeader + "\r\n" + std::string("nul\0byte\r\n", 10)};
    for (const std::string& original : unfit) {
        // Only the whole message changes; originalHeader stays set, and the notice falls back to
        // it.
        input.originalMessage = original;
        const std::string notice = ComposeDeliveryReport(input);
        EXPECT_EQ(notice.find("message/rfc822"), std::string::npos);
        EXPECT_NE(notice.find("Content-Type: text/rfc822-headers"), std::string::npos);
        EXPECT_NE(notice.find("The header of your message is attached"), std::string::npos);
        ExpectWellFormedLines(notice);
    }
}

}  // namespace
}  // namespace mailagent
