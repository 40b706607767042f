// Composed messages read back by a real parser: Python's standard email
// package (policy default) finds no defect, and every subject, name, file
// name, text and attachment decodes to exactly what was given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "MessageIdMask.h"
#include "SmtpMailer.h"
#include "TestSupport.h"
#include "test_mime_cases.h"
#include "test_smtp_peers.h"

namespace mailagent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
// One checker run reads a whole directory of messages, so this limit covers every case of the
// table together and not each message.
constexpr auto kCheckerTimeLimit = std::chrono::seconds(120);

void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// What the checker reports for every DIR/NAME.eml, by NAME.
std::map<std::string, json> Check(const std::string& dir)
{
    const std::string checker = std::string(MAILAGENT_FIXTURES_DIR) + "/mime_roundtrip_check.py";
    // The directory is a program argument here, and each message in it comes back as one line of
    // JSON on standard output.
    const test::ProgramRun run = test::RunCapturing({kPython, checker, dir}, {}, "", dir, kCheckerTimeLimit);
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value. Lines printed before a failure are still collected below.
    EXPECT_TRUE(run.exited && run.status == 0) << "the checker failed or ran out of time: " << run.err;
    std::map<std::string, json> reports;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions turned off, malformed text gives a discarded value, so one bad line is
        // reported and the lines after it are still read.
        json report = json::parse(line, nullptr, false);
        // contains() is false for anything but an object, so a line that holds a bare number or an
        // array is rejected here too.
        if (report.is_discarded() || !report.contains("name")) {
            ADD_FAILURE() << "unexpected line from the checker: " << line;
            continue;
        }
        // The name is copied out first, because the next line moves the whole report away.
        const std::string name = report["name"].get<std::string>();
        reports[name] = std::move(report);
    }
    return reports;
}

bool PythonAvailable()
{
    return ::access(kPython, X_OK) == 0;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, and from a
// helper function they would leave the test running. Under CI a missing interpreter is a failure,
// so the tests cannot silently drop out there. The do/while makes it a single statement.
#define REQUIRE_PYTHON()                                                  \
    do {                                                                  \
        if (!PythonAvailable()) {                                         \
            if (std::getenv("CI") != nullptr) {                           \
                FAIL() << kPython << " is needed for this test";          \
            }                                                             \
            GTEST_SKIP() << kPython << " is missing";                     \
        }                                                                 \
    } while (false)

// Every structural promise a reader relies on, whatever the case.
void ExpectSoundMessage(const json& report, const std::string& id)
{
    // The report must hold every key read in this function, since operator[] on a const json
    // object has no defined result for a missing key.
    EXPECT_EQ(report["defects"], json::array()) << id;
    // RFC 5322 recommends at most 78 characters a line and forbids more than 998, line end not
    // counted. Header lines are held to the stricter limit, all lines to the other.
    EXPECT_EQ(report["header_lines_over_78"], 0) << id;
    EXPECT_EQ(report["lines_over_998"], 0) << id;
    EXPECT_TRUE(test::IsComposedMessageId(report["message_id"].get<std::string>()))
        << id << ": " << report["message_id"];
    const std::string date = report["date"].get<std::string>();
    // The sample is 26 characters long. A leading weekday such as "Wed, " would make 31 and a
    // one-digit day 25, so both fail.
    EXPECT_EQ(date.size(), std::string("05 Mar 2008 14:03:09 +0100").size()) << id << ": " << date;
    // In the sample the year starts at index 7 and the first character after it that is not a
    // digit is the space at 11. A two-digit year would give 9.
    EXPECT_EQ(date.find_first_not_of("0123456789", 7), 11u) << id << ": four-digit year in " << date;
}

// Builds the expected form of an address header, a list of [name, address] pairs in the order
// given, to be compared as a whole with the checker's list.
json Mailboxes(const test::MimeCase& c, const std::vector<test::MimeMailbox>& boxes)
{
    // Made an array explicitly, so that an empty list of mailboxes gives [] and not null, which
    // would compare unequal.
    json list = json::array();
    for (const test::MimeMailbox& box : boxes) {
        // Two strings in braces become the JSON array [name, address].
        list.push_back({test::ShownName(c, box.name), box.address});
    }
    return list;
}

// Returns the file's bytes unchanged, or an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator takes every byte as it is, where istream_iterator would skip white
    // space.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MimeCaseTable : public ::testing::Test {
protected:
    test::TemporaryDirectory scratch_{"mailagent-mime-cases"};
};

// All cases are sent first, then the checker runs once over the saved messages, and the case id,
// used as the file name, joins each report to its case. Most checks do not stop the test, so one
// run shows the faults of several cases; the fatal ones guard a later dereference or index.
TEST_F(MimeCaseTable, EveryCaseSentThroughAiosmtpdDecodesToWhatWasGiven)
{
    REQUIRE_PYTHON();
    const std::vector<test::ReceivedMessage> received = test::SendEveryCase(scratch_.Path().string());
    // A directory of its own, so that the checker reads nothing but the messages saved here.
    const fs::path messages = scratch_.Path() / "received";
    fs::create_directories(messages);
    for (const test::ReceivedMessage& message : received) {
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test. The space after 250 rules out a continuation line "250-".
        EXPECT_EQ(message.response.rfind("250 ", 0), 0u) << message.id << ": " << message.response;
        WriteFile(messages / (message.id + ".eml"), message.data);
    }
    const std::map<std::string, json> reports = Check(messages.string());
    for (const test::MimeCase& c : test::MimeCases()) {
        const auto found = reports.find(c.id);
        ASSERT_NE(found, reports.end()) << c.id;
        const json& report = found->second;
        ExpectSoundMessage(report, c.id);
        EXPECT_EQ(report["subject"], test::Shown(c, c.subject)) << c.id;
        // The sender is compared as a list of one, the same shape as the recipients.
        EXPECT_EQ(report["from"], Mailboxes(c, {c.from})) << c.id;
        EXPECT_EQ(report["to"], Mailboxes(c, c.to)) << c.id;
        EXPECT_EQ(report["cc"], Mailboxes(c, c.cc)) << c.id;

        const json& parts = report["parts"];
        // The order of parts is the text, the HTML if there is one, then the files. With HTML and
        // two files there are 2 + 2 = 4 parts, and the files are parts[2] and parts[3].
        const std::size_t textParts = c.html.empty() ? 1 : 2;
        ASSERT_EQ(parts.size(), textParts + c.files.size()) << c.id;
        EXPECT_EQ(parts[0]["type"], "text/plain") << c.id;
        // Both sides are brought to LF, so a difference in the style of line end alone does not
        // fail a case.
        EXPECT_EQ(test::LineEndsAsLf(parts[0]["text"].get<std::string>()), test::LineEndsAsLf(test::Shown(c, c.body)))
            << c.id;
        if (!c.html.empty()) {
            EXPECT_EQ(parts[1]["type"], "text/html") << c.id;
            EXPECT_EQ(test::LineEndsAsLf(parts[1]["text"].get<std::string>()), test::LineEndsAsLf(c.html)) << c.id;
        }
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const json& part = parts[textParts + i];
            EXPECT_TRUE(part["attachment"].get<bool>()) << c.id << " " << i;
            EXPECT_EQ(part["filename"], test::Shown(c, c.files[i].name)) << c.id;
            // The payload entry is the path of a file with the decoded bytes. They are compared
            // inside EXPECT_TRUE so that a mismatch does not print both contents.
            EXPECT_TRUE(ReadFile(part["payload"].get<std::string>()) == c.files[i].content)
                << c.id << ": " << c.files[i].name << " does not decode to its bytes";
        }
    }
}

// Single messages beside the table: attachments of every size, the HTML
// alternative, with their bytes compared after decoding.
class MimeRoundTripTest : public ::testing::Test {
protected:
    // Together with the recipient given to the constructor this makes two To, one Cc and one Bcc
    // recipient. ExpectEnvelopeHeaders spells out the resulting headers and has to change with
    // this list.
    void SetUp() override
    {
        mailer_.AddRecipient("Carl <carl@example.net>", kTo);
        mailer_.AddRecipient("dora@example.org", kCc);
        // The Bcc address must show up in neither header: the To and Cc lists are compared whole,
        // so an extra entry in either fails.
        mailer_.AddRecipient("eve@example.org", kBcc);
    }

    // The content goes through a file in the scratch directory, whose name is what the tests
    // expect as the attachment's file name. A failed ASSERT here leaves Attach but not the test
    // that called it.
    void Attach(const std::string& name, const std::string& content)
    {
        ASSERT_TRUE(mailer_.AddAttachment(scratch_.Write(name, content)));
    }

    // The composed text, as the server keeps it after the end-of-data line.
    json Parse()
    {
        std::string text = mailer_.ComposeMessage();
        constexpr std::string_view kEndOfDataLine = ".\r\n";
        EXPECT_TRUE(text.ends_with(std::string("\r\n") + std::string(kEndOfDataLine)));
        // Drops the three characters of the final ".\r\n" and keeps the line end before them,
        // which belongs to the message.
        text.resize(text.size() - kEndOfDataLine.size());
        std::string unstuffed;
        for (std::size_t start = 0; start < text.size();) {
            // Start of the next line. When no line end is left, find gives npos and the minimum
            // turns that into the end of the text, so the loop ends. For "ab\r\n" it is min(2, 2)
            // + 2 = 4.
            const std::size_t next = std::min(text.find("\r\n", start), text.size() - 2) + 2;
            // Undoes the dot-stuffing of SMTP: a line that starts with a dot loses that one dot.
            // "...and two\r\n" is 12 characters, of which the last 11 are kept, giving "..and
            // two\r\n".
            unstuffed += text.substr(start + (text[start] == '.' ? 1 : 0), next - start - (text[start] == '.' ? 1 : 0));
            start = next;
        }
        // Kept apart from the scratch directory itself, where Attach puts its files.
        const fs::path dir = scratch_.Path() / "parsed";
        fs::create_directories(dir);
        WriteFile(dir / "message.eml", unstuffed);
        std::map<std::string, json> reports = Check(dir.string());
        // Keyed by the file name without .eml. If the checker reported nothing for it, operator[]
        // inserts and returns a null value.
        return reports["message"];
    }

    void ExpectEnvelopeHeaders(const json& message)
    {
        ExpectSoundMessage(message, "message");
        // The nested json::array calls are needed: plain braces around a pair of strings would be
        // read as an object with a key and a value.
        EXPECT_EQ(message["from"], json::array({json::array({"Ann Sender", "ann@example.com"})}));
        EXPECT_EQ(message["to"], json::parse(R"([["", "bob@example.org"], ["Carl", "carl@example.net"]])"));
        EXPECT_EQ(message["cc"], json::parse(R"([["", "dora@example.org"]])"));
        EXPECT_EQ(message["subject"], "Round trip");
    }

    test::TemporaryDirectory scratch_{"mailagent-mime"};
    // The lines that begin with one and two dots put the stuffing, and its removal in Parse, to
    // the test.
    SmtpMailer mailer_{"bob@example.org", "Ann Sender<ann@example.com>", "Round trip",
                       "Hello,\n.a line that begins with a dot\n..and two\nend", "localhost", 25, false};
    // The same text as the constructor's body argument above; the two must be changed together.
    const std::string plainAsGiven_ = "Hello,\n.a line that begins with a dot\n..and two\nend";
};

TEST_F(MimeRoundTripTest, PlainMessageIsOneTextPart)
{
    REQUIRE_PYTHON();
    const json message = Parse();
    ExpectEnvelopeHeaders(message);
    ASSERT_EQ(message["parts"].size(), 1u);
    EXPECT_EQ(message["parts"][0]["type"], "text/plain");
    EXPECT_EQ(test::LineEndsAsLf(message["parts"][0]["text"].get<std::string>()), plainAsGiven_);
}

TEST_F(MimeRoundTripTest, AttachmentsDecodeToTheirBytes)
{
    REQUIRE_PYTHON();
    // The sizes sit at the edges of base64. 57 bytes encode to exactly one line of 76 characters,
    // 58 need a second line that ends in "==", one byte is a lone padded group, and the empty file
    // has no data at all.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.bin", ""},
        {"one.gif", test::RandomBytes(1, 1)},
        {"line.zip", test::RandomBytes(57, 2)},
        {"line-and-one.exe", test::RandomBytes(58, 3)},
        {"large.jpeg", test::RandomBytes(3 * 1024 * 1024, 4)},
    };
    for (const auto& [name, content] : files) {
        Attach(name, content);
    }
    const json message = Parse();
    ExpectEnvelopeHeaders(message);
    const json& parts = message["parts"];
    // One more than the files, for the body text in parts[0]; file i is therefore parts[i + 1].
    ASSERT_EQ(parts.size(), files.size() + 1);
    EXPECT_EQ(test::LineEndsAsLf(parts[0]["text"].get<std::string>()), plainAsGiven_);
    // In the order of files above. The contents are random bytes, so the type can follow from the
    // file name alone.
    const char* types[] = {"application/octet-stream", "image/gif", "application/zip", "application/x-msdos-program",
                           "image/jpeg"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const json& part = parts[i + 1];
        EXPECT_EQ(part["filename"], files[i].first);
        EXPECT_EQ(part["type"], types[i]) << files[i].first;
        EXPECT_TRUE(ReadFile(part["payload"].get<std::string>()) == files[i].second)
            << files[i].first << " does not decode to its bytes";
    }
}

TEST_F(MimeRoundTripTest, HtmlBodyIsTheAlternativeOfTheText)
{
    REQUIRE_PYTHON();
    // The first line has 15 + 300 + 4 = 319 characters, well over 78, and the second begins with a
    // dot.
    const std::string html = "<html><body><p>" + std::string(300, 'h') + "</p>\n.dot</body></html>\n";
    ASSERT_TRUE(mailer_.SetHtmlBody(html));
    const json message = Parse();
    ExpectEnvelopeHeaders(message);
    ASSERT_EQ(message["parts"].size(), 2u);
    EXPECT_EQ(test::LineEndsAsLf(message["parts"][0]["text"].get<std::string>()), plainAsGiven_);
    EXPECT_EQ(message["parts"][1]["type"], "text/html");
    // Unlike the text, the HTML is compared byte for byte, line ends included.
    EXPECT_EQ(ReadFile(message["parts"][1]["payload"].get<std::string>()), html);
}

TEST_F(MimeRoundTripTest, HtmlBodyAndAttachmentsTogether)
{
    REQUIRE_PYTHON();
    const std::string html = "<p>both</p>";
    ASSERT_TRUE(mailer_.SetHtmlBody(html));
    const std::string binary = test::RandomBytes(1000, 5);
    Attach("notes.txt", "plain notes\r\n");
    Attach("data.bin", binary);
    const json message = Parse();
    ExpectEnvelopeHeaders(message);
    const json& parts = message["parts"];
    // The text, the HTML and the two attachments.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1]["type"], "text/html");
    EXPECT_EQ(ReadFile(parts[1]["payload"].get<std::string>()), html);
    // The attached note has the same type as the body text, so its position and file name tell
    // them apart.
    EXPECT_EQ(parts[2]["type"], "text/plain");
    EXPECT_EQ(parts[2]["filename"], "notes.txt");
    EXPECT_EQ(ReadFile(parts[2]["payload"].get<std::string>()), "plain notes\r\n");
    EXPECT_EQ(parts[3]["filename"], "data.bin");
    EXPECT_TRUE(ReadFile(parts[3]["payload"].get<std::string>()) == binary);
}

}  // namespace
}  // namespace mailagent
