#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "BatchInput.h"
#include "HostLog.h"
#include "SettingsTable.h"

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
    EXPECT_EQ(message.GetId(), 0u);
}

TEST(BatchLineTest, ToMayBeAListOfOne)
{
    QueuedMessage message;
    std::string reason;
    ASSERT_TRUE(ParseBatchLine(R"({"to":["only@x.test"]})", message, reason)) << reason;
    EXPECT_EQ(message.to, "only@x.test");
}

TEST(BatchLineTest, BadLinesSayWhatIsWrong)
{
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
    };
    for (const auto& c : cases) {
        QueuedMessage message;
        std::string reason;
        EXPECT_FALSE(ParseBatchLine(c.line, message, reason)) << c.line;
        EXPECT_THAT(reason, HasSubstr(c.reason)) << c.line;
    }
}

TEST(BatchTest, BadLinesKeepTheirNumbersAndBlankLinesAreSkipped)
{
    std::istringstream in("{\"to\":\"one@x\"}\n\n   \nnot json\n{\"to\":\"two@x\"}\r\n{\"to\":3}");
    const Batch batch = ReadBatch(in);
    ASSERT_EQ(batch.messages.size(), 2u);
    EXPECT_EQ(batch.messages[0].to, "one@x");
    EXPECT_EQ(batch.messages[1].to, "two@x");
    ASSERT_EQ(batch.badLines.size(), 2u);
    EXPECT_EQ(batch.badLines[0].number, 4u);
    EXPECT_EQ(batch.badLines[1].number, 6u);
}

TEST(SettingValueTest, IntegersAreWholeThirtyTwoBitNumbers)
{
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
    for (const char* neither : {"", "2", "maybe", "true "})
        EXPECT_EQ(ParseBoolean(neither), std::nullopt) << neither;
}

TEST(SettingValueTest, ASenderMustHoldAnAddress)
{
    for (const char* good : {"me@example.org", " me@example.org ", "Me <me@example.org>", "\"A, B\" <a@b>",
                             "Mail Transport Agent <mailagent@localhost>"})
        EXPECT_TRUE(NamesAnAddress(good)) << good;
    for (const char* bad : {"", "   ", "Me", "me@", "@example.org", "Me <>", "Me <me@example.org", "Me <me> x@y",
                            "Me <me@example.org> trailing", "me @example.org", "<a b@c>"})
        EXPECT_FALSE(NamesAnAddress(bad)) << bad;
}

TEST(SettingTableTest, TheNineSettingsWithTheirKinds)
{
    ASSERT_EQ(AllSettings().size(), 9u);
    EXPECT_EQ(FindSetting("Server Port")->kind, SettingKind::Int);
    EXPECT_EQ(FindSetting("Use Send Mailer")->kind, SettingKind::Bool);
    EXPECT_EQ(FindSetting("Password")->kind, SettingKind::Password);
    EXPECT_EQ(FindSetting("Server Name")->kind, SettingKind::String);
    EXPECT_EQ(FindSetting("Connections")->kind, SettingKind::Int);
    EXPECT_EQ(FindSetting("Connections")->lowest, 1);
    EXPECT_EQ(FindSetting("Connections")->highest, 16);
    EXPECT_EQ(FindSetting("server port"), nullptr) << "names are exact";
}

}  // namespace
