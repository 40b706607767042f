/*
 * Checks how text becomes header fields: unstructured subjects, display names, file name
 * parameters, the charset label and the removal of control bytes. Two helpers build complete
 * fields the way a message would, and a shared check tests folding rules that hold whatever the
 * text. Short inputs are compared with exact output, long ones by those rules or by joining the
 * pieces again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeaderText.h"

namespace mailagent {
namespace {

std::string Subject(const std::string& text)
{
    HeaderField field("Subject");
    AddUnstructured(field, text);
    // Finish is called on an rvalue, so the field is given up here; the result is the complete
    // line with its CR LF.
    return std::move(field).Finish();
}

std::string From(const std::string& name)
{
    HeaderField field("From");
    // The name goes in before the address, each with the space that separates it from what
    // precedes it and at which the field may fold.
    AddPhrase(field, " ", name);
    field.AddWord(" ", "<a@example.org>");
    return std::move(field).Finish();
}

std::vector<std::string> Lines(const std::string& field)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < field.size();) {
        // The field has to end in CR LF, as a finished one does; the loop relies on finding one
        // for each line.
        const std::size_t end = field.find("\r\n", start);
        lines.push_back(field.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Folded within 78 characters, only at whitespace, every encoded-word within
// 75 and no byte outside printable ASCII.
void ExpectWellFolded(const std::string& field, const std::string& what)
{
    const std::vector<std::string> lines = Lines(field);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), kFoldedLineChars) << what << ", line " << i;
        EXPECT_TRUE(i == 0 || lines[i].starts_with(" ")) << what << ", line " << i;
        for (const char c : lines[i]) {
            // The lower bound also rejects 8-bit bytes where char is signed and they are negative;
            // where it is unsigned, the upper bound does. Tabs are refused too.
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << what << ", line " << i;
        }
        for (std::size_t word = lines[i].find("=?"); word != std::string::npos;
             word = lines[i].find("=?", word + 2)) {
            // Steps over the question marks after the charset and the encoding letter before
            // looking for the end. In "=?utf-8?Q?=3D?=" the "?=" right after Q would otherwise
            // pass for the terminator.
            const std::size_t end = lines[i].find("?=", lines[i].find('?', lines[i].find('?', word + 2) + 1) + 1);
            ASSERT_NE(end, std::string::npos) << what;
            EXPECT_LE(end + 2 - word, kMaxEncodedWordChars) << what << ", line " << i;
            word = end;
        }
    }
}

// Only words that need it are encoded, in whichever of B and Q is shorter: five-byte "café" takes
// 8 characters in B and 9 in Q. A tie goes to Q, as with "Straßenbahn" at 16 each. Text that
// already looks like an encoded-word is encoded, so that readers show it literally. The last case
// would be 9 + 72 = 81 characters long and so folds at its space.
TEST(MessageHeaderTest, SubjectsTakeTheirShortestSafeForm)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "Subject: \r\n"},
        {"Notes", "Subject: Notes\r\n"},
        {"Re: a  b", "Subject: Re: a  b\r\n"},
        {"Gr\xc3\xbc\xc3\x9f" "e", "Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"},
        {"Gr\xfc\xdf" "e", "Subject: =?iso-8859-1?B?R3L832U=?=\r\n"},
        {"caf\xc3\xa9 au lait", "Subject: =?utf-8?B?Y2Fmw6k=?= au lait\r\n"},
        {"Stra\xc3\x9f" "enbahn", "Subject: =?utf-8?Q?Stra=C3=9Fenbahn?=\r\n"},
        // Leading and trailing spaces survive only inside an encoded-word.
        {" x", "Subject: =?utf-8?Q?_x?=\r\n"},
        {"x ", "Subject: =?utf-8?Q?x_?=\r\n"},
        {"=?utf-8?Q?x?=", "Subject: =?utf-8?Q?=3D=3Futf-8=3FQ=3Fx=3F=3D?=\r\n"},
        {"a " + std::string(70, 'b'), "Subject: a\r\n " + std::string(70, 'b') + "\r\n"},
    };
    for (const auto& [subject, field] : cases) {
        EXPECT_EQ(Subject(subject), field) << subject;
        ExpectWellFolded(Subject(subject), subject);
    }
}

TEST(MessageHeaderTest, LongSubjectsFoldAndUnfoldToThemselves)
{
    std::string spaced;
    while (spaced.size() < 10 * 1000 * 1000) {
        spaced += "word" + std::to_string(spaced.size() % 97) + " ";
    }
    // Removes the last space, since a trailing space would have to go into an encoded-word and the
    // plain comparison below would fail.
    spaced.pop_back();
    const std::string folded = Subject(spaced);
    ExpectWellFolded(folded, "10 MB with spaces");
    std::string unfolded;
    // Unfolding drops only the CR LF; the space that starts each continuation line is the
    // subject's own.
    for (const std::string& line : Lines(folded)) {
        unfolded += line;
    }
    // Compared as a plain condition, so a failure does not print two texts of 10 MB.
    EXPECT_TRUE(unfolded == "Subject: " + spaced) << "the folded subject is not the subject";

    // With no space to fold at, the text has to be cut into encoded-words, which keeps any run of
    // the letter short.
    const std::string unbroken(2000, 'x');
    const std::string encoded = Subject(unbroken);
    ExpectWellFolded(encoded, "2,000 characters, no space");
    EXPECT_EQ(encoded.find(std::string(80, 'x')), std::string::npos);
}

// A name goes out bare only if it is made of plain words. A dot, comma, bracket or @ puts it in
// quotes, where it cannot be read as a further address, and inner quotes and backslashes are
// escaped. Non-ASCII names become encoded-words instead, unquoted, since readers do not decode
// those inside quotes.
TEST(MessageHeaderTest, DisplayNamesBecomePhrasesThatCannotForgeAnAddress)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Bob", "From: Bob <a@example.org>\r\n"},
        {"Bob Smith", "From: Bob Smith <a@example.org>\r\n"},
        {"J. Smith", "From: \"J. Smith\" <a@example.org>\r\n"},
        {"Doe, John", "From: \"Doe, John\" <a@example.org>\r\n"},
        {"Me), evil@attacker.test (x", "From: \"Me), evil@attacker.test (x\" <a@example.org>\r\n"},
        {"a\"b\\c", "From: \"a\\\"b\\\\c\" <a@example.org>\r\n"},
        {"J\xc3\xbcrgen", "From: =?utf-8?Q?J=C3=BCrgen?= <a@example.org>\r\n"},
        {"=?utf-8?Q?x?=", "From: =?utf-8?Q?=3D=3Futf-8=3FQ=3Fx=3F=3D?= <a@example.org>\r\n"},
    };
    for (const auto& [name, field] : cases) {
        EXPECT_EQ(From(name), field) << name;
    }
    for (const std::string& name : {std::string(100, 'n'), "a, " + std::string(90, 'b'),
                                    "Gr\xc3\xbc\xc3\x9f" "e " + std::string(100, 'u')}) {
        ExpectWellFolded(From(name), name);
    }
}

// Quotes are removed only when one pair encloses the whole name, and escapes inside it are then
// resolved. Two quoted words side by side, or a single quote character, stay as they are.
TEST(MessageHeaderTest, DisplayNameTextDropsPaddingAndOneLayerOfQuotes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Bob ", "Bob"},         {"  Bob Smith  ", "Bob Smith"}, {"\"Doe, John\"", "Doe, John"},
        {"\"a\\\"b\"", "a\"b"}, {"\"a\" \"b\"", "\"a\" \"b\""},  {"\"", "\""},
        {"", ""},
    };
    for (const auto& [given, shown] : cases) {
        EXPECT_EQ(DisplayNameText(given), shown) << given;
    }
}

// Plain names, spaces included, stay in quotes. Anything else takes the percent-encoded form with
// its charset in front. In the invoice case a raw quote would end the value early and let the rest
// count as a second filename parameter.
TEST(MessageHeaderTest, FileNameParametersNeverCarryARawQuoteOrByte)
{
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"notes.txt", {"filename=\"notes.txt\""}},
        {"my file.txt", {"filename=\"my file.txt\""}},
        {"my \"quoted\" file.txt", {"filename*=utf-8''my%20%22quoted%22%20file.txt"}},
        {"report.pdf\"; filename=\"invoice.exe", {"filename*=utf-8''report.pdf%22%3B%20filename%3D%22invoice.exe"}},
        {"a\\b", {"filename*=utf-8''a%5Cb"}},
        {"Pr\xc3\xbc" "f.pdf", {"filename*=utf-8''Pr%C3%BCf.pdf"}},
        {"Pr\xfc" "f.pdf", {"filename*=iso-8859-1''Pr%FCf.pdf"}},
        {"=?utf-8?Q?x?=.txt", {"filename*=utf-8''%3D%3Futf-8%3FQ%3Fx%3F%3D.txt"}},
    };
    for (const auto& [value, pieces] : cases) {
        EXPECT_EQ(ParameterPieces("filename", value), pieces) << value;
    }
    const std::vector<std::string> long_ = ParameterPieces("filename", std::string(200, 'a') + ".txt");
    // Fatal on failure, because the lines below index into the pieces.
    ASSERT_GE(long_.size(), 3u);
    EXPECT_TRUE(long_[0].starts_with("filename*0*=utf-8''aaa"));
    EXPECT_TRUE(long_[1].starts_with("filename*1*=aaa"));
    EXPECT_TRUE(long_.back().starts_with("filename*" + std::to_string(long_.size() - 1) + "*=") &&
                long_.back().ends_with(".txt"));
    std::string joined;
    for (const std::string& piece : long_) {
        EXPECT_LE(piece.size() + 2, kFoldedLineChars) << piece;  // after a tab, before ";"
        // The first "=" ends the parameter's name, as one inside the value would be
        // percent-encoded. Only the first piece carries the charset prefix, so joining the values
        // gives it once.
        joined += piece.substr(piece.find('=') + 1);
    }
    EXPECT_EQ(joined, "utf-8''" + std::string(200, 'a') + ".txt");
}

// A single invalid sequence makes the whole text Latin-1, even next to valid UTF-8 as in the last
// case. Latin-1 works as the fallback because it gives every byte a meaning.
TEST(MessageHeaderTest, CharsetIsUtf8OnlyForValidUtf8)
{
    const std::pair<std::string, Charset> cases[] = {
        {"", Charset::Ascii},
        {"plain", Charset::Ascii},
        {"\xc3\xbc", Charset::Utf8},
        {"\xe2\x82\xac", Charset::Utf8},
        {"\xf0\x9f\x98\x80", Charset::Utf8},
        {"\xfc", Charset::Latin1},
        {"\xc3", Charset::Latin1},                // cut short
        {"\xc0\xaf", Charset::Latin1},            // overlong
        {"\xe0\x80\xaf", Charset::Latin1},        // overlong
        {"\xed\xa0\x80", Charset::Latin1},        // surrogate
        {"\xf4\x90\x80\x80", Charset::Latin1},    // past U+10FFFF
        {"\xc3\xbc\xfc", Charset::Latin1},
    };
    for (const auto& [text, charset] : cases) {
        EXPECT_EQ(CharsetOf(text), charset) << text;
    }
}

TEST(MessageHeaderTest, ControlBytesAreRemovedAndNothingElse)
{
    // Kept as an array because the text contains a NUL: sizeof counts past it, and the 1
    // subtracted below is the terminator. The literal is split where a following "d" or "e" would
    // extend the hex escape.
    const char given[] = "a\0b\tc\x1f" "d\x7f" "e\r\nf\xc3\xbc ";
    EXPECT_EQ(WithoutControlBytes(std::string(given, sizeof given - 1)), "abcdef\xc3\xbc ");
}

}  // namespace
}  // namespace mailagent
