/*
 * Points Error_Handler at a temporary stdio stream, calls Print_Out and checks the bytes that come
 * back: entry layout, severity word, escaping, local time stamp and behaviour under many threads.
 * SinkFile owns the stream and returns its lines, which Parse splits into word and text. The log
 * writes to the same stream that Lines rewinds and reads, so writing must be over, and threads
 * joined, before Lines is called. A sink is declared before the log that uses it, so the log is
 * destroyed first and does not outlive its stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Registry.h"

namespace {

using ::testing::HasSubstr;

// A sink file that the test reads back.
class SinkFile {
public:
    SinkFile() : file_(std::tmpfile()) {}
    ~SinkFile() { std::fclose(file_); }
    std::FILE* get() const { return file_; }

    std::vector<std::string> Lines() const
    {
        // C wants a flush or a reposition between writing and reading on one stream; the flush
        // also brings out entries still held in the buffer.
        std::fflush(file_);
        std::rewind(file_);
        std::string all;
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            all.append(buffer, n);
        std::vector<std::string> lines;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // getline returns an unterminated last piece just like a full line, so a missing newline
        // can only be found in the raw bytes.
        EXPECT_TRUE(all.empty() || all.back() == '\n') << "last entry not ended";
        return lines;
    }

private:
    std::FILE* file_;
};

// "YYYY-MM-DD HH:MM:SS word " before the text.
const std::regex kHead(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (info|warning|error|fatal|unknown) )");
// Ten characters of date, one space and eight of time: index 19 is the space before the word,
// which starts at index 20.
constexpr std::size_t kStampSize = 19;

struct Entry {
    std::string word;
    std::string text;
};

// The regex sees only the head: the text may be megabytes long.
Entry Parse(const std::string& line)
{
    // Starting at index 20 skips both the space inside the stamp and the one after it. In
    // "2026-01-01 00:00:00 info x" the space found is at 24, so the word has 24 - 19 - 1 = 4
    // characters and the text starts at 25.
    const std::size_t wordEnd = line.find(' ', kStampSize + 1);
    if (wordEnd == std::string::npos) {
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty entry goes back.
        ADD_FAILURE() << "not an entry: " << line.substr(0, 80);
        return {};
    }
    const std::string head = line.substr(0, wordEnd + 1);
    EXPECT_TRUE(std::regex_match(head, kHead)) << head;
    return {line.substr(kStampSize + 1, wordEnd - kStampSize - 1), line.substr(wordEnd + 1)};
}

std::string TextOf(const std::string& line)
{
    return Parse(line).text;
}

TEST(LogSinkTest, EachSeverityHasItsWord)
{
    const struct {
        Enum_Status status;
        const char* word;
    } cases[] = {{Status_Info, "info"},
                 {Status_Warning, "warning"},
                 {Status_Error, "error"},
                 {Status_Fatal, "fatal"},
                 {static_cast<Enum_Status>(9), "unknown"}};
    for (const auto& c : cases) {
        SinkFile sink;
        Error_Handler log(sink.get());
        log.Print_Out(c.status, "%s", "entry");
        const auto lines = sink.Lines();
        ASSERT_EQ(lines.size(), 1u);
        const Entry entry = Parse(lines[0]);
        EXPECT_EQ(entry.word, c.word);
        EXPECT_EQ(entry.text, "entry");
    }
}

TEST(LogSinkTest, FormatIsExpandedAsPrintfDoes)
{
    SinkFile sink;
    Error_Handler log(sink.get());
    log.Print_Out(Status_Info, "Mail Transport Agent spooled message with id %u.", 4294967295u);
    // The argument holds conversions of its own; they must come out as typed, which shows that
    // expanded text is not used as a format again.
    log.Print_Out(Status_Error, "%s", "100% done, %s %n untouched");
    log.Print_Out(Status_Info, "%d|%5s|%-3c|", -7, "ab", 'z');
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(TextOf(lines[0]), "Mail Transport Agent spooled message with id 4294967295.");
    EXPECT_EQ(TextOf(lines[1]), "100% done, %s %n untouched");
    EXPECT_EQ(TextOf(lines[2]), "-7|   ab|z  |");
}

TEST(LogSinkTest, TextOfAnyLengthIsWrittenWhole)
{
    SinkFile sink;
    Error_Handler log(sink.get());
    // 1,048,576 characters; the brackets around them show that neither end of the text was cut
    // off.
    const std::string longText(1 << 20, 'x');
    log.Print_Out(Status_Info, "<%s>", longText.c_str());
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "<" + longText + ">");
}

TEST(LogSinkTest, LineBreaksInTheTextCannotStartAnotherEntry)
{
    SinkFile sink;
    Error_Handler log(sink.get());
    // Written raw, the part after the line break would parse as an entry of its own. Both break
    // characters must come out as backslash escapes, leaving one line.
    log.Print_Out(Status_Error, "%s", "got response: 550-first\r\n2026-01-01 00:00:00 info forged");
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "got response: 550-first\\r\\n2026-01-01 00:00:00 info forged");
}

struct HostileText {
    const char* what;
    std::string text;
    std::string logged;
    // GoogleTest prints the parameter through this, so its raw control bytes do not reach the
    // terminal from the test's own output.
    friend void PrintTo(const HostileText& c, std::ostream* os) { *os << c.what; }
};

class LogSinkHostileTextTest : public ::testing::TestWithParam<HostileText> {};

// Nothing that reaches the log file or a terminal may make the terminal act.
TEST_P(LogSinkHostileTextTest, IsWrittenSoThatNoTerminalObeysIt)
{
    SinkFile sink;
    Error_Handler log(sink.get());
    log.Print_Out(Status_Error, "got response: %s", GetParam().text.c_str());
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string text = TextOf(lines[0]);
    EXPECT_EQ(text, "got response: " + GetParam().logged);
    EXPECT_EQ(PrintableLogText(GetParam().text), GetParam().logged);
    // The unsigned type matters: as a signed char, the bytes of kept UTF-8 text would be negative
    // and fail the comparison with 0x20.
    for (const unsigned char byte : text) {
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "control byte " << int{byte} << " written";
    }
}

// Invalid UTF-8 is escaped byte by byte: stray bytes, an overlong form, a surrogate, a value above
// U+10FFFF and a cut-off sequence. U+00A0, the first code point after the C1 controls, is kept.
// Literals such as "\x9b" "2J" are split because a hex escape swallows every hex digit that
// follows it.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogSinkHostileTextTest,
    ::testing::Values(
        HostileText{"TitleChange", "550 \x1b]0;owned\x07 no", "550 \\x1b]0;owned\\x07 no"},
        HostileText{"ClearScreen", "451 \x1b[2J\x1b[H", "451 \\x1b[2J\\x1b[H"},
        HostileText{"BellBackspaceTabDelete", "a\x07\x08\t\x7f", "a\\x07\\x08\\t\\x7f"},
        HostileText{"EveryOtherC0", "\x01\x1f\x0b\x0c", "\\x01\\x1f\\x0b\\x0c"},
        // CSI as a C1 control, raw and encoded: some terminals obey either.
        HostileText{"C1ControlsRawAndEncoded", "\x9b" "2J \xc2\x9b" "2J", "\\x9b2J \\xc2\\x9b2J"},
        HostileText{"InvalidUtf8", "\xff\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82",
                    "\\xff\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xe2\\x82"},
        HostileText{"ValidUtf8IsKept", "Gr\xc3\xbc\xc3\x9f\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7 \xc2\xa0",
                    "Gr\xc3\xbc\xc3\x9f\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7 \xc2\xa0"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(LogSinkTest, StampIsLocalTime)
{
    const char* previous = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = previous != nullptr ? previous : "";
    // Five hours west of UTC, far from any machine's default of UTC.
    setenv("TZ", "XST+5", 1);
    tzset();
    SinkFile sink;
    Error_Handler log(sink.get());
    const std::time_t before = std::time(nullptr);
    log.Print_Out(Status_Info, "%s", "now");
    const std::time_t after = std::time(nullptr);
    const auto lines = sink.Lines();
    // The zone belongs to the whole process, so it is put back before the assertions, which may
    // leave the test early.
    if (previous != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    ASSERT_EQ(lines.size(), 1u);
    std::tm stamp{};
    ASSERT_NE(strptime(lines[0].c_str(), "%Y-%m-%d %H:%M:%S", &stamp), nullptr);
    // timegm reads the stamp as UTC; a local stamp five hours west is 5 h less.
    const std::time_t asUtc = timegm(&stamp);
    // The clock may tick during the call, so the stamp has to lie between the two readings. An
    // entry written at 12:00 UTC is stamped 07:00.
    EXPECT_GE(asUtc, before - 5 * 3600);
    EXPECT_LE(asUtc, after - 5 * 3600);
}

TEST(LogSinkTest, EntriesFromManyThreadsNeverInterleave)
{
    constexpr int kThreads = 16;
    constexpr int kEntries = 300;
    // Longer than a stdio buffer, so a write in pieces would show.
    constexpr std::size_t kTextSize = 9000;
    SinkFile sink;
    Error_Handler log(sink.get());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            // Each thread repeats one letter, 'A' to 'P', so a line with two different letters is
            // made of two entries.
            const std::string text(kTextSize, static_cast<char>('A' + t));
            for (int i = 0; i < kEntries; ++i)
                log.Print_Out(Status_Info, "%s", text.c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();

    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
    std::vector<int> perThread(kThreads, 0);
    for (const auto& line : lines) {
        const std::string text = TextOf(line);
        ASSERT_EQ(text.size(), kTextSize);
        ASSERT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "interleaved entry";
        ++perThread[text[0] - 'A'];
    }
    for (int count : perThread)
        EXPECT_EQ(count, kEntries);
}

// Keeps what reaches Emit, then passes it on to be written. The vector has no lock, so this log is
// for one thread.
class RecordingLog : public Error_Handler {
public:
    explicit RecordingLog(std::FILE* sink) : Error_Handler(sink) {}
    std::vector<std::pair<Enum_Status, std::string>> seen;

protected:
    void Emit(Enum_Status status, std::string_view text) override
    {
        seen.emplace_back(status, std::string(text));
        Error_Handler::Emit(status, text);
    }
};

TEST(LogSinkTest, OverrideSeesTheExpandedTextAndCanKeepTheLine)
{
    SinkFile sink;
    RecordingLog log(sink.get());
    log.Print_Out(Status_Error, "failed: %s.", "451 try\r\nlater");
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].first, Status_Error);
    // The override receives the line break raw, while the file below holds it escaped: escaping
    // comes after the override is called.
    EXPECT_EQ(log.seen[0].second, "failed: 451 try\r\nlater.");
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" error failed: 451 try\\r\\nlater."));
}

TEST(LogSinkTest, NullSinkAndNullFormatAreHarmless)
{
    Error_Handler log(nullptr);
    log.Print_Out(Status_Info, "%s", "dropped");
    SinkFile sink;
    Error_Handler real(sink.get());
    // A null format writes no entry at all, not even a stamp, so the file stays empty.
    real.Print_Out(Status_Info, nullptr);
    EXPECT_TRUE(sink.Lines().empty());
}

}  // namespace
