// A whole message from the host: what is refused, how the header is
// completed, and the DATA text the mailer sends in place of a composed one.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "PrebuiltMessage.h"
#include "DataStream.h"
#include "SmtpMailer.h"

namespace mailagent {
namespace {

// Exactly at the limit, so it must pass, and kOverLong, one byte more, must not. Neither holds a
// CR or LF, so the length of the line around them is set by the row that uses them.
const std::string kLongest(kMaxLineBytes, 'a');
const std::string kOverLong(kMaxLineBytes + 1, 'a');

TEST(PrebuiltMessage, CheckFindsTheFirstFaultAndItsLine)
{
    struct Case {
        const char* name;
        std::string text;
        PrebuiltFault fault;
        std::size_t line;
    };
    // Line ends do not count towards the length: the longest line plus CR LF passes, and so do two
    // longest lines parted by a bare CR, though almost 2000 bytes lie before the LF. In
    // "Sub\x01ject" the escape stops at j because j is no hex digit; a name going on with a to f
    // would change the byte.
    const Case cases[] = {
        {"plain", "Subject: hi\n\nbody\n", PrebuiltFault::None, 0},
        {"crlf, folded field", "Subject: a\r\n b\r\nTo: x@y\r\n\r\nbody", PrebuiltFault::None, 0},
        {"header only, no final line end", "Subject: hi", PrebuiltFault::None, 0},
        {"body lines are not header fields", "A: b\n\nnot: a field\n no\n", PrebuiltFault::None, 0},
        {"longest line in the body", "A: b\n\n" + kLongest + "\n", PrebuiltFault::None, 0},
        {"cr before lf is not counted", "A: b\n\n" + kLongest + "\r\n", PrebuiltFault::None, 0},
        {"empty", "", PrebuiltFault::Empty, 0},
        {"no header fields", "\nbody only\n", PrebuiltFault::Empty, 0},
        {"body line too long", "A: b\n\nshort\n" + kOverLong + "\nmore\n", PrebuiltFault::LineTooLong, 4},
        {"header line too long", "A: " + kOverLong + "\n\n", PrebuiltFault::LineTooLong, 1},
        {"last line too long, no line end", "A: b\n\n" + kOverLong, PrebuiltFault::LineTooLong, 3},
        {"continuation first", " folded\nA: b\n\n", PrebuiltFault::MalformedHeader, 1},
        {"text without colon", "A: b\nnot a field\n\nbody", PrebuiltFault::MalformedHeader, 2},
        {"space in the name", "Sub ject: x\n\n", PrebuiltFault::MalformedHeader, 1},
        {"space before the colon", "Subject : x\n\n", PrebuiltFault::MalformedHeader, 1},
        {"empty name", ": x\n\n", PrebuiltFault::MalformedHeader, 1},
        {"mbox From line", "From ann@example.org Thu Dec 24\nA: b\n\n", PrebuiltFault::MalformedHeader, 1},
        {"control byte in the name", "Sub\x01ject: x\n\n", PrebuiltFault::MalformedHeader, 1},
        // A bare CR ends its line on the wire, so it ends it here too.
        {"bare cr before a non-field", "A: b\rnot a field\n\n", PrebuiltFault::MalformedHeader, 2},
        {"bare cr splits a long line", "A: b\n\n" + kLongest + "\r" + kLongest + "\n", PrebuiltFault::None, 0},
        {"bare cr as the blank line", "A: b\r\rnot: a field\n", PrebuiltFault::None, 0},
    };
    // Both fields are checked with EXPECT, so a wrong row shows fault and line together and the
    // later rows still run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PrebuiltVerdict verdict = CheckPrebuiltMessage(c.text);
        EXPECT_EQ(verdict.fault, c.fault);
        EXPECT_EQ(verdict.line, c.line);
    }
}

TEST(PrebuiltMessage, DescriptionsNameTheLine)
{
    // The wording is compared in full, number included, so a change of the limit or of the phrase
    // shows up here.
    EXPECT_EQ(DescribePrebuiltVerdict({PrebuiltFault::LineTooLong, 4}), "line 4 is longer than 998 octets");
    EXPECT_EQ(DescribePrebuiltVerdict({PrebuiltFault::MalformedHeader, 2}),
              "line 2 of the header is not a header field");
    EXPECT_EQ(DescribePrebuiltVerdict({PrebuiltFault::Empty, 0}), "the message has no header fields");
}

// Existing lines keep their own line ends and the added ones bring CR LF, so the result may mix
// both; PrebuiltMessageText and DataStreamText even them out later.
TEST(PrebuiltMessage, CompletionRemovesBccAndAddsWhatIsMissing)
{
    // The empty third member means no From line is added, even to the rows that have none.
    const AddedHeaderLines added{"Date: DATE\r\n", "Message-ID: <ID>\r\n", ""};
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // A Bcc field must take its continuation lines along: " z@w" left behind would become part of
    // the From field above it. A header without a final line end gets CR LF first, so that
    // "Subject: hi" and "Date:" do not run together, and no blank line is made up for it.
    const Case cases[] = {
        {"both added before the blank line", "From: a@b\nTo: c@d\n\nbody\n",
         "From: a@b\nTo: c@d\nDate: DATE\r\nMessage-ID: <ID>\r\n\nbody\n"},
        {"present in any case: nothing added", "DATE: x\r\nmessage-id: <y>\r\n\r\nbody",
         "DATE: x\r\nmessage-id: <y>\r\n\r\nbody"},
        {"only the missing one", "Date: x\n\nb", "Date: x\nMessage-ID: <ID>\r\n\nb"},
        {"every bcc field goes with its continuation lines",
         "From: a@b\nBcc: x@y,\n z@w\nTo: c@d\nbcc: v@w\n\t u@w\n\nBcc: a body line stays\n",
         "From: a@b\nTo: c@d\nDate: DATE\r\nMessage-ID: <ID>\r\n\nBcc: a body line stays\n"},
        {"names that only begin with bcc stay", "Bcc-Note: x\nBccx: y\n\nb",
         "Bcc-Note: x\nBccx: y\nDate: DATE\r\nMessage-ID: <ID>\r\n\nb"},
        {"header without blank line or line end", "Subject: hi",
         "Subject: hi\r\nDate: DATE\r\nMessage-ID: <ID>\r\n"},
        {"only a bcc field", "Bcc: x@y\n\nbody", "Date: DATE\r\nMessage-ID: <ID>\r\n\nbody"},
        {"a bcc field after a bare cr goes too", "Subject: x\rBcc: y@z\n\nb",
         "Subject: x\rDate: DATE\r\nMessage-ID: <ID>\r\n\nb"},
        {"a field folded after a bcc field stays folded", "Bcc: x\nSubject: a\n b\n\n",
         "Subject: a\n b\nDate: DATE\r\nMessage-ID: <ID>\r\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Completion is tried only on texts that pass the check. ASSERT leaves the whole test, so
        // a row with a bad text also stops the rows after it.
        ASSERT_EQ(CheckPrebuiltMessage(c.text).fault, PrebuiltFault::None);
        EXPECT_EQ(CompletePrebuiltHeader(c.text, added), c.expected);
    }
}

TEST(PrebuiltMessage, DataTextEndsLinesWithCrLfStuffsDotsAndEndsTheData)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // In "dots stuffed" the lines ".", "..x" and "." gain one dot each and become "..", "...x" and
    // ".."; the single dot that follows is the end mark, not part of the text.
    const Case cases[] = {
        {"lf line ends", "A: b\n\nline\n", "A: b\r\n\r\nline\r\n.\r\n"},
        {"no final line end", "A: b\n\nline", "A: b\r\n\r\nline\r\n.\r\n"},
        {"crlf kept", "A: b\r\n\r\nline\r\n", "A: b\r\n\r\nline\r\n.\r\n"},
        {"dots stuffed", "A: b\n\n.\n..x\n.\n", "A: b\r\n\r\n..\r\n...x\r\n..\r\n.\r\n"},
        {"a lone dot line cannot end the data early", "A: b\n\nx\n.\nafter\n",
         "A: b\r\n\r\nx\r\n..\r\nafter\r\n.\r\n"},
        // A bare CR ends its line: left alone, CR dot CR would end the data at a lax server.
        {"bare cr ends a line", "A: b\n\nx\ry\r.\r\n", "A: b\r\n\r\nx\r\ny\r\n..\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DataStreamText(PrebuiltMessageText(c.text)), c.expected);
    }
}

// Texts drawn from the bytes that matter to line ends and dot-stuffing: none
// may end the data early or leave a bare LF, whether it passed the check or
// not.
TEST(PrebuiltMessage, NoTextEndsTheDataEarly)
{
    constexpr std::string_view kAlphabet = ".\r\n:a ";
    // The fixed seed, used with % and not with a library distribution, gives the same texts on
    // every run and platform, so a failure can be repeated.
    std::mt19937 random(18);
    for (int round = 0; round < 5000; ++round) {
        // Lengths run from 0 to 23, so the empty text is drawn as well.
        std::string text(random() % 24, ' ');
        for (char& c : text)
            c = kAlphabet[random() % kAlphabet.size()];
        // PrintToString escapes CR and LF, which would otherwise be invisible in the failure
        // message.
        SCOPED_TRACE(::testing::PrintToString(text));
        const Bytes data = DataStreamText(PrebuiltMessageText(text));
        ASSERT_TRUE(data.ends_with("\r\n.\r\n"));
        // The first end mark found must be the last five bytes, so there is no earlier one. The
        // ASSERT above has made sure of at least five bytes, so the subtraction cannot wrap.
        ASSERT_EQ(data.find("\r\n.\r\n"), data.size() - 5);
        // A dot line at the very start needs its own check: the CR LF before it belongs to the
        // DATA dialogue, so the search above cannot see it.
        ASSERT_FALSE(data.starts_with(".\r\n"));
        for (std::size_t at = data.find('\n'); at != std::string::npos; at = data.find('\n', at + 1))
            ASSERT_TRUE(at > 0 && data[at - 1] == '\r') << "bare LF at " << at;
        // No field name made from this alphabet is Date, Message-ID or From, so all three lines
        // are inserted, and the completed text must pass the same check again.
        if (CheckPrebuiltMessage(text).fault == PrebuiltFault::None) {
            const std::string completed = CompletePrebuiltHeader(text, {"Date: D\r\n", "Message-ID: <I>\r\n", "From: F\r\n"});
            ASSERT_EQ(CheckPrebuiltMessage(completed).fault, PrebuiltFault::None) << completed;
        }
    }
}

TEST(PrebuiltMessage, HeaderLinesCarryADateAndAUniqueIdOfTheSendersDomain)
{
    const std::time_t now = 1798070400;  // 24 Dec 2026 00:00:00 UTC
    const AddedHeaderLines first = HeaderLinesFor(now, "Ann <ann@example.org>");
    const AddedHeaderLines second = HeaderLinesFor(now, "Ann <ann@example.org>");
    EXPECT_TRUE(first.date.starts_with("Date: ")) << first.date;
    EXPECT_TRUE(first.date.ends_with("\r\n")) << first.date;
    // 6b2c6080 is 1798070400 in hex, the time passed in; 32 hex digits and the sender's domain
    // follow.
    const std::regex id(R"(Message-ID: <6b2c6080\.[0-9a-f]{32}@example\.org>\r\n)");
    EXPECT_TRUE(std::regex_match(first.messageId, id)) << first.messageId;
    // Time and sender are the same in both calls, so only the 32 digits can tell the ids apart.
    EXPECT_NE(first.messageId, second.messageId);

    // A sender whose domain could break the field falls back to the host name.
    for (const char* sender : {"", "bad@exa mple>", "x@[1.2.3.4]\r\nBcc: y"}) {
        SCOPED_TRACE(sender);
        // The host name differs between machines, so only its characters are checked. The whole
        // line must match, so a space, a bracket or a second line from the sender fails it.
        const std::regex fallback(R"(Message-ID: <[0-9a-f]+\.[0-9a-f]{32}@[A-Za-z0-9.-]+>\r\n)");
        EXPECT_TRUE(std::regex_match(HeaderLinesFor(now, sender).messageId, fallback))
            << HeaderLinesFor(now, sender).messageId;
    }
}

// The From line a message without one gains: the composer's name-addr, with
// names quoted or encoded so that no byte of them is raw 8-bit or structure.
TEST(PrebuiltMessage, FromLineIsTheSendersMailbox)
{
    struct Case {
        const char* name;
        std::string sender;
        std::string pattern;  // the whole line; empty: no From is added
    };
    const Case cases[] = {
        {"bare address", "ann@example.org", R"(From: ann@example\.org\r\n)"},
        {"ascii name", "Ann Example <ann@example.org>", R"(From: Ann Example <ann@example\.org>\r\n)"},
        {"quotes and backslash, quoted and escaped", R"("Ann \"A\" B\\" <ann@example.org>)",
         R"(From: "Ann \\"A\\" B\\\\" <ann@example\.org>\r\n)"},
        {"utf-8 name", "\"J\xc3\xbcrgen M\xc3\xbcller\" <j@example.org>",
         R"(From: =\?utf-8\?[BbQq]\?[!-~]+\?= <j@example\.org>\r\n)"},
        {"latin-1 name", "\"J\xfcrgen M\xfcller\" <j@example.org>",
         R"(From: =\?iso-8859-1\?[BbQq]\?[!-~]+\?= <j@example\.org>\r\n)"},
        {"control bytes removed", "Ann\r\nBcc: x@y <ann@example.org>", R"(From: "AnnBcc: x@y" <ann@example\.org>\r\n)"},
        {"no sender", "", ""},
        {"no address", "bad@exa mple>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = HeaderLinesFor(1798070400, c.sender).from;
        if (c.pattern.empty()) {
            EXPECT_EQ(from, "");
            continue;
        }
        EXPECT_TRUE(std::regex_match(from, std::regex(c.pattern))) << from;
    }
}

TEST(PrebuiltMessage, CompletionAddsFromOnlyWhenThereIsNone)
{
    const AddedHeaderLines added{"Date: DATE\r\n", "Message-ID: <ID>\r\n", "From: F\r\n"};
    // The lines go in as From, Date, Message-ID, which is not the order of the struct's members.
    EXPECT_EQ(CompletePrebuiltHeader("To: a@b\n\nb", added),
              "To: a@b\nFrom: F\r\nDate: DATE\r\nMessage-ID: <ID>\r\n\nb");
    EXPECT_EQ(CompletePrebuiltHeader("fROM: x@y\nDate: d\nMessage-ID: <i>\n\nFrom: body\n", added),
              "fROM: x@y\nDate: d\nMessage-ID: <i>\n\nFrom: body\n");
}

TEST(PrebuiltMessage, MailerSendsThePrebuiltTextInsteadOfComposing)
{
    SmtpMailer mailer("ann@example.org", "bob@example.com", "Composed subject", "Composed body",
                      "127.0.0.1", 25, false);
    // Taken before a prebuilt text is set, to show that the mailer does compose when it has none.
    // Send is not called in this test.
    const Bytes composed = mailer.MessageText();
    EXPECT_NE(composed.find("Composed body"), std::string::npos);

    const std::string prebuilt = "Subject: Prebuilt\n\n.hello\n";
    mailer.SetPrebuiltMessage(prebuilt);
    // The mailer must hand out the converted text, not the string as it was given.
    EXPECT_EQ(mailer.MessageText(), PrebuiltMessageText(prebuilt));

    // Clearing must drop the prebuilt text too, or the next message would go out with the old one.
    mailer.ClearMessage();
    EXPECT_EQ(mailer.MessageText().find("Prebuilt"), std::string::npos);
}

}  // namespace
}  // namespace mailagent
