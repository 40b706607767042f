#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "BatchInput.h"
#include "DialoguePrinter.h"
#include "HostLog.h"
#include "ProgressLine.h"
#include "SettingsStore.h"
#include "SettingsTable.h"
#include "TestSupport.h"

namespace {

using namespace mailagent;
using namespace mailagent::host;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BatchLineTest, EveryKeyFillsItsField)
{
    QueuedMessage message;
    std::string reason;
    ASSERT_TRUE(ParseBatchLine(R"({"to":"A <a@x.test>","from":"f@x.test","cc":["c1@x","c2@x"],"bcc":"b@x",)"
                               R"("subject":"S \u00e9","body":"line\nline","attachments":["/p/one","two"]})",
                               message, reason))
        << reason;
    EXPECT_EQ(message.to, "A <a@x.test>");
    EXPECT_EQ(message.sender, "f@x.test");
    EXPECT_THAT(message.cc, ElementsAre("c1@x", "c2@x"));
    EXPECT_THAT(message.bcc, ElementsAre("b@x"));
    EXPECT_EQ(message.subject, "S \xc3\xa9");
    EXPECT_EQ(message.body, "line\nline");
    EXPECT_THAT(message.attachments, ElementsAre("/p/one", "two"));
    // A parsed line has not been queued yet, so it still has id 0.
    EXPECT_EQ(message.GetId(), 0u);
}

TEST(BatchLineTest, ToMayBeAListOfOne)
{
    QueuedMessage message;
    std::string reason;
    // `to` is a single string in the message, so a list is taken only with exactly one entry; the
    // table below refuses both none and two.
    ASSERT_TRUE(ParseBatchLine(R"({"to":["only@x.test"]})", message, reason)) << reason;
    EXPECT_EQ(message.to, "only@x.test");
}

TEST(BatchLineTest, BadLinesSayWhatIsWrong)
{
    // The control bytes are written as JSON escapes, so the lines themselves are printable and the
    // check has to look at the decoded values. A decoded CR LF in "from" would otherwise begin a
    // header line of its own, such as the Bcc in that case.
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {"this is no JSON", "not valid JSON"},
        {R"(["an","array"])", "not a JSON object"},
        {R"({"subject":"no recipient"})", "\"to\" is missing"},
        {R"({"to":42})", "\"to\" must be a string or a list"},
        {R"({"to":["a@x","b@x"]})", "exactly one recipient"},
        {R"({"to":[]})", "exactly one recipient"},
        {R"({"to":"a@x","cc":[1]})", "\"cc\" must hold strings only"},
        {R"({"to":"a@x","bcc":{"x":1}})", "\"bcc\" must be a string or a list"},
        {R"({"to":"a@x","attachments":"one"})", "\"attachments\" must be a list"},
        {R"({"to":"a@x","subject":7})", "\"subject\" must be a string"},
        {R"({"to":"a@x","subj":"typo"})", "unknown key \"subj\""},
        {R"({"to":"a@x","subj)", "not valid JSON"},
        {R"({"to":"a@x\u0000b@y"})", "\"to\" holds a control byte"},
        {R"({"to":"a@x","from":"Me\r\nBcc: e@y <m@x>"})", "\"from\" holds a control byte"},
        {R"({"to":"a@x","cc":["c@x","d\u001b@x"]})", "\"cc\" holds a control byte"},
        {R"({"to":"a@x","bcc":"b\u007f@x"})", "\"bcc\" holds a control byte"},
        {R"({"to":"a@x","subject":"a\tb"})", "\"subject\" holds a control byte"},
        {R"({"to":"a@x","attachments":["/tmp/a\nb"]})", "\"attachments\" holds a control byte"},
        // A composed message would have no From address.
        {R"({"to":"a@x","from":"<>"})", "\"from\" is the null sender <>"},
    };
    for (const auto& c : cases) {
        // New for each case, so that neither a field nor a reason left by the line before can make
        // the check pass.
        QueuedMessage message;
        std::string reason;
        EXPECT_FALSE(ParseBatchLine(c.line, message, reason)) << c.line;
        EXPECT_THAT(reason, HasSubstr(c.reason)) << c.line;
    }
}

class BatchReaderTest : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    // A failed open is reported here with its reason, but the null pointer is still returned; the
    // caller has to check it before use where the open may fail.
    std::unique_ptr<BatchReader> Open(const std::string& path)
    {
        std::string error;
        auto reader = BatchReader::Open(path, error);
        EXPECT_TRUE(reader) << error;
        return reader;
    }

    // Binary mode writes the contents exactly as given, including CR LF and a last line without an
    // end.
    std::unique_ptr<BatchReader> FileWith(const std::string& contents)
    {
        const auto path = scratch_.Path() / "batch.jsonl";
        std::ofstream(path, std::ios::binary) << contents;
        return Open(path.string());
    }

    // Everything the reader gives before `limit` runs out.
    static std::vector<std::string> ReadAll(BatchReader& reader, std::chrono::milliseconds limit)
    {
        // The deadline is one point in time for the whole read, not a new allowance for each line.
        // The loop ends alike at the end of the input and when time runs out, so the tests look at
        // Failure() to tell the two apart.
        std::vector<std::string> to;
        const auto deadline = Clock::now() + limit;
        while (auto message = reader.Next(deadline))
            to.push_back(message->to);
        return to;
    }

    mailagent::test::TemporaryDirectory scratch_{"mailagent-batch"};
};

TEST_F(BatchReaderTest, BadLinesKeepTheirNumbersAndBlankLinesAreSkipped)
{
    // The lines are: 1 good, 2 empty, 3 blanks, 4 no JSON, 5 good with CR LF, 6 a number as "to"
    // and no line end. Skipped lines still count, so the bad ones are 4 and 6, numbers that a user
    // can find in an editor.
    auto reader = FileWith("{\"to\":\"one@x\"}\n\n   \nnot json\n{\"to\":\"two@x\"}\r\n{\"to\":3}");
    EXPECT_THAT(ReadAll(*reader, std::chrono::seconds(5)), ElementsAre("one@x", "two@x"));
    ASSERT_EQ(reader->BadLines().size(), 2u);
    EXPECT_EQ(reader->BadLines()[0].number, 4u);
    EXPECT_EQ(reader->BadLines()[1].number, 6u);
    EXPECT_EQ(reader->Failure(), "");
}

// The limits make a bad line of what would otherwise cost memory without
// bound; the lines around it still go, and only one line is held at a time.
TEST_F(BatchReaderTest, OverlongAndDeeplyNestedLinesAreBadLines)
{
    // The body alone fills the limit, so the JSON around it takes the line over.
    const std::string longBody(kMaxBatchLineBytes, 'x');
    const std::string deep = std::string(kMaxBatchDepth + 1, '[') + std::string(kMaxBatchDepth + 1, ']');
    // The object is one level and the arrays add kMaxBatchDepth - 1, which together is exactly the
    // limit. The line therefore gets past the depth check and fails later, because "cc" holds a
    // list where a string belongs.
    const std::string deepEnough = "{\"to\":\"deep@x\",\"cc\":" + std::string(kMaxBatchDepth - 1, '[') + "\"c@x\"" +
                                   std::string(kMaxBatchDepth - 1, ']') + "}";
    auto reader = FileWith("{\"to\":\"first@x\"}\n{\"to\":\"long@x\",\"body\":\"" + longBody + "\"}\n" + deep +
                           "\n{\"to\":\"brackets@x\",\"subject\":\"" + std::string(100, '[') + "\"}\n" + deepEnough +
                           "\n{\"to\":\"last@x\"}\n");
    EXPECT_THAT(ReadAll(*reader, std::chrono::seconds(5)), ElementsAre("first@x", "brackets@x", "last@x"));
    ASSERT_EQ(reader->BadLines().size(), 3u);
    EXPECT_EQ(reader->BadLines()[0].number, 2u);
    EXPECT_THAT(reader->BadLines()[0].reason, HasSubstr("longer than 1 MiB"));
    EXPECT_EQ(reader->BadLines()[1].number, 3u);
    EXPECT_THAT(reader->BadLines()[1].reason, HasSubstr("nested deeper than 64"));
    EXPECT_EQ(reader->BadLines()[2].number, 5u) << "64 levels pass the depth check and fail only as a value";
}

TEST(BatchDepthTest, BracketsInsideStringsDoNotCount)
{
    // The escaped quote does not end the string, so the brackets after it are still text and the
    // depth is 1. In the next line the object and two arrays make 3, which is over 2; in the last
    // the object and one array make 2, which is not.
    EXPECT_FALSE(NestsDeeperThan(R"({"a":"[[[[\"[[["})", 2));
    EXPECT_TRUE(NestsDeeperThan(R"({"a":[[1]]})", 2));
    EXPECT_FALSE(NestsDeeperThan(R"({"a":[1]})", 2));
}

// Each source ends the read with a reason, within the time it was given.
TEST_F(BatchReaderTest, SourcesThatCannotBeReadToTheEndFailInTime)
{
    std::string error;
    // A directory and a missing file are refused on opening, before there is a reader to ask for
    // lines.
    EXPECT_FALSE(BatchReader::Open(scratch_.Path().string(), error));
    EXPECT_THAT(error, HasSubstr("is a directory"));
    EXPECT_FALSE(BatchReader::Open((scratch_.Path() / "missing").string(), error));
    EXPECT_THAT(error, HasSubstr("cannot be opened"));

    const auto fifo = scratch_.Path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The two opposite ways never to finish: a FIFO without a writer gives no bytes, and /dev/zero
    // gives bytes without end but no line end. Both can be opened, so only the deadline stops the
    // read.
    for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
        auto reader = Open(path);
        ASSERT_TRUE(reader);
        const auto start = Clock::now();
        EXPECT_TRUE(ReadAll(*reader, std::chrono::milliseconds(300)).empty()) << path;
        // Far more than the 300 ms allowed, so that a busy machine does not fail the test while a
        // reader that blocks still does.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << path;
        EXPECT_THAT(reader->Failure(), HasSubstr("was not read to its end within the wait")) << path;
        EXPECT_THAT(reader->Failure(), HasSubstr(path));
    }
}

// What reaches the terminal, byte for byte: every entry starts on a cleared
// line and the bar comes back after it, so no entry is ever cut by the bar.
TEST(ProgressLineTest, EntriesGoAboveTheBarAndTheBarEndsOnItsOwnLine)
{
    // open_memstream sets these two when the stream is flushed or closed, so they are read only
    // after fclose. The buffer comes from malloc and has to be released with free.
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* terminal = open_memstream(&bytes, &size);
    ASSERT_NE(terminal, nullptr);
    {
        // The inner scope ends the bar and the log before the stream they write to is closed.
        ProgressLine progress(terminal);
        HostLog log(terminal);
        // From here on the log prints through the bar: it clears the bar's line, writes the entry
        // and draws the bar again.
        log.KeepAbove(&progress);
        progress.Show("[#.] 1");
        log.Print_Out(Status_Error, "%s", "an entry");
        progress.Above("mailhost: a note\n");
        progress.Show("[##] 2");
        progress.Finish();
        // Detached once the bar is finished, so the next entry is printed plainly and draws no bar
        // after it.
        log.KeepAbove(nullptr);
        log.Print_Out(Status_Info, "%s", "after");
    }
    std::fclose(terminal);
    const std::string written(bytes, size);
    std::free(bytes);

    const std::string clear = "\r\033[K";
    const auto entry = written.find(" error an entry\n");
    ASSERT_NE(entry, std::string::npos) << written;
    // What stands before " error" is not fixed text, so the entry's start is found by searching
    // back for the last clear sequence. The first line end after that point has to be the entry's
    // own, which shows that the bar did not cut into it.
    const auto entryStart = written.rfind(clear, entry);
    ASSERT_NE(entryStart, std::string::npos);
    EXPECT_EQ(written.find('\n', entryStart), entry + std::string(" error an entry").size())
        << "the entry's line holds nothing else";
    EXPECT_EQ(written.substr(0, 6), "[#.] 1");
    EXPECT_THAT(written, HasSubstr(" error an entry\n[#.] 1" + clear + "mailhost: a note\n[#.] 1" + clear + "[##] 2\n"));
    EXPECT_THAT(written, HasSubstr("[##] 2\n20")) << "after Finish entries follow on a fresh line";
}

// Spooled and delivered are counted apart: a batch read faster than it is
// delivered shows both, and the bar fills with what is settled.
TEST(ProgressTextTest, CountsSpooledApartFromWhatBecameOfThem)
{
    const std::string empty(30, '.');
    const struct {
        ProgressCounts counts;
        std::string text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0}, "[" + std::string(30, '#') + "] 0 spooled, 0 delivered, 0 failed, 0 waiting, 0.0 msg/s"},
        {{1000, 768, 0, 0, 768, 0.5}, "[" + empty + "] 768 spooled, 0 delivered, 0 failed, 768 waiting, 0.0 msg/s"},
        {{1000, 1000, 400, 100, 500, 2}, "[" + std::string(15, '#') + std::string(15, '.') +
                                             "] 1000 spooled, 400 delivered, 100 failed, 500 waiting, 200.0 msg/s"},
        {{3, 2, 2, 1, 0, 4}, "[" + std::string(30, '#') + "] 2 spooled, 2 delivered, 1 failed, 0 waiting, 0.5 msg/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressText(c.counts), c.text);
}

TEST(SettingValueTest, IntegersAreWholeThirtyTwoBitNumbers)
{
    // The limits are tested from both sides: 2147483647 is taken and 2147483648 is not. The whole
    // text has to be the number, so a blank on either side, a hexadecimal form or a fraction gives
    // no value instead of a partly read one.
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"25", 25},           {"+587", 587},        {"-1", -1},          {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
        {"25 ", std::nullopt}, {" 25", std::nullopt}, {"0x19", std::nullopt}, {"+-5", std::nullopt},
        {"2.5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(SettingValueTest, BooleansTakeTheUsualWords)
{
    for (const char* yes : {"true", "TRUE", "Yes", "on", "1"})
        EXPECT_EQ(ParseBoolean(yes), true) << yes;
    for (const char* no : {"false", "No", "OFF", "0"})
        EXPECT_EQ(ParseBoolean(no), false) << no;
    // No value is not the same as false: an unknown word must not quietly switch a setting off.
    // Letter case is ignored, but "true " with a blank is not accepted.
    for (const char* neither : {"", "2", "maybe", "true "})
        EXPECT_EQ(ParseBoolean(neither), std::nullopt) << neither;
}

TEST(SettingValueTest, ASenderMustHoldAnAddress)
{
    // Blanks around the whole text are allowed, and so is a comma inside a quoted name.
    for (const char* good : {"me@example.org", " me@example.org ", "Me <me@example.org>", "\"A, B\" <a@b>",
                             "Mail Transport Agent <mailagent@localhost>"})
        EXPECT_TRUE(NamesAnAddress(good)) << good;
    // The address needs text on both sides of the @ and no blank within. Once there is a "<", the
    // address has to stand between the brackets with nothing after the closing one, so "Me <me>
    // x@y" fails despite the address at its end.
    for (const char* bad : {"", "   ", "Me", "me@", "@example.org", "Me <>", "Me <me@example.org", "Me <me> x@y",
                            "Me <me@example.org> trailing", "me @example.org", "<a b@c>"})
        EXPECT_FALSE(NamesAnAddress(bad)) << bad;
}

TEST(SettingTableTest, EachSettingOnceWithItsKind)
{
    std::set<std::string_view> names;
    for (const SettingSpec& spec : AllSettings())
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name << " is listed twice";
    const std::pair<const char*, SettingKind> kinds[] = {
        {"Server Port", SettingKind::Int},      {"Use Send Mailer", SettingKind::Bool},
        {"Password", SettingKind::Password},    {"Server Name", SettingKind::String},
        {"Connections", SettingKind::Int},      {"DKIM Key", SettingKind::Password},
        {"DKIM Sign", SettingKind::Bool},       {"OAuth Client Secret", SettingKind::Password},
        {"Password Command", SettingKind::String}, {"OAuth Token Endpoint", SettingKind::String},
        {"Maximum Message Size", SettingKind::Int}, {"Failure Notices", SettingKind::Bool},
        {"Delay Warning", SettingKind::Int},
    };
    for (const auto& [name, kind] : kinds) {
        ASSERT_NE(FindSetting(name), nullptr) << name;
        EXPECT_EQ(FindSetting(name)->kind, kind) << name;
    }
    EXPECT_EQ(FindSetting("Authentication Type")->highest, 4);
    EXPECT_EQ(FindSetting("Connections")->lowest, 1);
    EXPECT_EQ(FindSetting("Connections")->highest, 16);
    EXPECT_EQ(FindSetting("Maximum Message Size")->lowest, 0) << "0 takes any size";
    EXPECT_EQ(FindSetting("Delay Warning")->lowest, 0) << "0 never warns";
    EXPECT_EQ(FindSetting("Delay Warning")->highest, 72) << "no later than the longest expiry";
    EXPECT_EQ(FindSetting("server port"), nullptr) << "names are exact";
    // Both signing keys are secrets: sealed in the store, never shown.
    EXPECT_EQ(FindSetting("DKIM Second Key")->kind, SettingKind::Password);
}

TEST(SettingTableTest, AuthenticationTypeTakesItsNames)
{
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases{
        {"none", 0}, {"LOGIN", 1}, {"plain", 2}, {"XOAuth2", 3}, {"oauthbearer", 4}, {"3", 3},
        {"cram-md5", std::nullopt}, {"", std::nullopt}, {"xoauth", std::nullopt}};
    for (const auto& [text, type] : cases)
        EXPECT_EQ(ParseAuthType(text), type) << text;
    EXPECT_EQ(ShownAuthType(4), "4 (oauthbearer)");
    EXPECT_EQ(ShownAuthType(9), "9");
}

// The advice follows the store's fault, whatever words its reason holds:
// the reasons below name folders whose names read like another fault.
TEST(UnreadableStoreMessageTest, TheAdviceFollowsTheFaultNotTheWords)
{
    // The folder is called "is not private to you" while the fault is a damaged file; `foreign`
    // below has "locked by another program" in its path in the same way. Advice chosen by
    // searching the reason would be wrong for both.
    const std::string damaged = "Settings store /home/u/is not private to you/mailagent/settings.db cannot be "
                                "opened: not a database, or damaged.";
    const std::string busy = "Settings store /home/u/mailagent/settings.db cannot be opened: locked by another "
                             "program (waited 5 s); try again when it has finished.";
    const std::string foreign = "Settings store not opened: /home/u/locked by another program/mailagent is not "
                                "private to you: other users may change it; take their access away.";
    struct Case {
        StoreFault fault;
        std::string reason;
        const char* opening;
        // True for the damaged store alone. In the other cases the advice to move the file must
        // not appear: a busy store, for one, only needs another try later.
        bool movesAside;
    };
    const Case cases[] = {
        {StoreFault::Unusable, damaged, "mailhost: the settings cannot be read. ", true},
        {StoreFault::Busy, busy, "mailhost: the settings cannot be read now. ", false},
        {StoreFault::NotPrivate, foreign, "mailhost: the settings are not used. ", false},
        {StoreFault::NoHome, "Settings store settings.db cannot be opened: no home directory.",
         "mailhost: the settings cannot be read. ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string message = UnreadableStoreMessage({c.fault, c.reason});
        // rfind with position 0 can match only at the very start, so this checks that the message
        // begins with the opening and then the unchanged reason.
        EXPECT_EQ(message.rfind(c.opening + c.reason, 0), 0u) << message;
        EXPECT_EQ(message.find("Move the file aside") != std::string::npos, c.movesAside) << message;
    }
}

// --verbose during a batch: dialogue lines, marked by direction, go above
// the bar like log entries, and on their own once the bar is gone.
TEST(DialoguePrinterTest, MarksEachLineAndKeepsItAboveTheBar)
{
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* terminal = open_memstream(&bytes, &size);
    ASSERT_NE(terminal, nullptr);
    {
        ProgressLine progress(terminal);
        DialoguePrinter printer(terminal);
        // Attached before the first line, as with the log, so that each dialogue line clears the
        // bar and draws it again below itself.
        printer.KeepAbove(&progress);
        progress.Show("[#.] 1");
        printer.Line(kLineSent, "EHLO host");
        printer.Line(kLineReceived, "250 ok");
        progress.Finish();
        printer.KeepAbove(nullptr);
        printer.Line(kLineNote, "connected");
    }
    std::fclose(terminal);
    const std::string written(bytes, size);
    std::free(bytes);
    const std::string clear = "\r\033[K";
    // Each line sent or received while the bar is up is a clear sequence, the marked line and the
    // bar once more. Finish adds just the line end, and the note after it has no clear sequence
    // because the printer is detached. The lines carry no time, so the whole output can be
    // compared.
    EXPECT_EQ(written, "[#.] 1" + clear + "> EHLO host\n[#.] 1" + clear + "< 250 ok\n[#.] 1\n* connected\n");
}

}  // namespace
