// The page's values outside the widgets: what the store is given and read
// back, the order and contents of the writes, the number fields' parsing, and the byte
// round trip of text fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FieldText.h"
#include "MailSettings.h"
#include "PageSettings.h"
#include "Registry.h"
#include "UnsignedField.h"

namespace mailagent {
namespace {

// Answers every read with its default and keeps every call as one line.
class RecordingStore final : public ARegistry {
public:
    // Each line is the method, the setting's name and the value, in call order, with a bool as 1
    // or 0. One comparison of the whole list therefore checks names, kinds, values, order and the
    // absence of further calls.
    std::vector<std::string> calls;

    std::string ReadString(const char* name, const char* defaultValue) override
    {
        calls.push_back(std::string("ReadString ") + name + "=" + defaultValue);
        return defaultValue;
    }
    std::string ReadPassword(const char* name, const char* defaultValue) override
    {
        calls.push_back(std::string("ReadPassword ") + name + "=" + defaultValue);
        return defaultValue;
    }
    std::int32_t ReadInt(const char* name, std::int32_t defaultValue) override
    {
        calls.push_back(std::string("ReadInt ") + name + "=" + std::to_string(defaultValue));
        return defaultValue;
    }
    bool ReadBool(const char* name, bool defaultValue) override
    {
        // The parentheses are needed: + binds tighter than ?:, so without them the condition would
        // take in the whole concatenation.
        calls.push_back(std::string("ReadBool ") + name + "=" + (defaultValue ? "1" : "0"));
        return defaultValue;
    }
    bool WriteString(const char* name, const char* value) override
    {
        calls.push_back(std::string("WriteString ") + name + "=" + value);
        return true;
    }
    bool WritePassword(const char* name, const char* value) override
    {
        calls.push_back(std::string("WritePassword ") + name + "=" + value);
        return true;
    }
    bool WriteInt(const char* name, std::int32_t value) override
    {
        calls.push_back(std::string("WriteInt ") + name + "=" + std::to_string(value));
        return true;
    }
    // "Use Send Mailer" is the fifth of the nine writes. The four lines expected after it show
    // that a false result does not end the sequence.
    bool WriteBool(const char* name, bool value) override
    {
        calls.push_back(std::string("WriteBool ") + name + "=" + (value ? "1" : "0"));
        return false;  // a failed write is not examined
    }
};

// Keeps what is written, by name, one map per kind, and answers reads from it.
class MapStore final : public ARegistry {
public:
    // The kinds are kept apart so that a mismatch shows: a value written as a string is not found
    // when read as a password or a number, and the reader gets its fallback instead.
    std::map<std::string, std::string> strings;
    std::map<std::string, std::string> passwords;
    std::map<std::string, std::int32_t> ints;
    std::map<std::string, bool> bools;

    // The fallback is turned into a std::string so that both arguments give the same Value; a
    // plain const char* would conflict with the map's type and not compile.
    std::string ReadString(const char* name, const char* fallback) override { return Find(strings, name, std::string(fallback)); }
    std::string ReadPassword(const char* name, const char* fallback) override { return Find(passwords, name, std::string(fallback)); }
    std::int32_t ReadInt(const char* name, std::int32_t fallback) override { return Find(ints, name, fallback); }
    bool ReadBool(const char* name, bool fallback) override { return Find(bools, name, fallback); }
    bool WriteString(const char* name, const char* value) override { return Keep(strings, name, std::string(value)); }
    bool WritePassword(const char* name, const char* value) override { return Keep(passwords, name, std::string(value)); }
    bool WriteInt(const char* name, std::int32_t value) override { return Keep(ints, name, value); }
    bool WriteBool(const char* name, bool value) override { return Keep(bools, name, value); }

private:
    // The fallback stands in for a missing name only. A stored empty string, 0 or false is found
    // and returned as it is, and a lookup does not add an entry.
    template <typename Value>
    static Value Find(const std::map<std::string, Value>& values, const char* name, Value fallback)
    {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    // Creates the entry or replaces the earlier one, so a name written twice holds the last value.
    template <typename Value>
    static bool Keep(std::map<std::string, Value>& values, const char* name, Value value)
    {
        values[name] = std::move(value);
        return true;
    }
};

// An empty store shows the agent's defaults on the page.
TEST(PageSettingsTest, AnEmptyStoreShowsTheAgentsDefaults)
{
    MapStore store;
    // The store has no defaults of its own and hands back the fallback it is given, so the values
    // below are those ReadPageSettings passes in.
    const PageSettings settings = ReadPageSettings(store);
    EXPECT_EQ(settings.serverName, "localhost");
    EXPECT_EQ(settings.port, 25);
    EXPECT_EQ(settings.expiryHours, 24);
    EXPECT_EQ(settings.sendMailFrom, "Mail Transport Agent <mailagent@localhost>");
    EXPECT_FALSE(settings.useSendMailer);
    // Type 0 is the page's "None".
    EXPECT_EQ(settings.authType, 0);
    EXPECT_EQ(settings.userName, "");
    EXPECT_EQ(settings.password, "");
    EXPECT_FALSE(settings.failureNotices);
}

// What the page writes, the agent reads as it was confirmed (the password
// as a password), and the page shows it again; "Connections", which the
// page does not show, keeps what the store held.
TEST(PageSettingsTest, WhatThePageWritesTheAgentAndThePageReadBack)
{
    // Each value differs from what an empty store yields, for example 587 against 25 and 2 against
    // 0, so a write that was lost or went under another name would read back as the default and
    // fail.
    PageSettings written;
    written.serverName = "mail.example.org";
    written.port = 587;
    // Zero is a valid number of hours and must come back as 0, not be taken for a missing value
    // and replaced by 24.
    written.expiryHours = 0;
    written.sendMailFrom = "Me <me@example.org>";
    written.useSendMailer = true;
    // Must not be 0 here: with type 0 the name and password are written empty, and the comparisons
    // with "alice" and "s3cret" would fail.
    written.authType = 2;
    written.userName = "alice";
    written.password = "s3cret";
    written.failureNotices = true;
    MapStore store;
    // Put straight into the map because the page has no field for it; reading 9 afterwards shows
    // that the page's writes left it alone.
    store.ints["Connections"] = 9;
    WritePageSettings(store, written);

    // The agent has its own reader over the same store, so this holds only while both sides agree
    // on each setting's name and kind.
    const MailSettings agent = ReadMailSettings(store);
    EXPECT_EQ(agent.serverName, written.serverName);
    EXPECT_EQ(agent.serverPort, written.port);
    EXPECT_EQ(agent.expirationHours, written.expiryHours);
    EXPECT_EQ(agent.sender, written.sendMailFrom);
    EXPECT_EQ(agent.useMailer, written.useSendMailer);
    EXPECT_EQ(agent.authType, written.authType);
    EXPECT_EQ(agent.userName, written.userName);
    EXPECT_EQ(agent.password, written.password);
    EXPECT_EQ(agent.connections, 9);
    EXPECT_TRUE(agent.failureNotices);
    EXPECT_EQ(store.strings.count("Password"), 0u) << "the password went as a plain text";

    // Read afresh from the store, not taken from the struct that was written.
    const PageSettings shown = ReadPageSettings(store);
    EXPECT_EQ(shown.serverName, written.serverName);
    EXPECT_EQ(shown.port, written.port);
    EXPECT_EQ(shown.authType, written.authType);
    EXPECT_EQ(shown.password, written.password);
    EXPECT_TRUE(shown.failureNotices);
}

// One authentication type and the credentials expected in the store for it. The settings handed in
// always hold "alice" and "s3cret", so empty expected texts mean that the writer dropped them.
struct WriteCase {
    const char* name;
    std::int32_t authType;
    const char* writtenUser;
    const char* writtenPassword;
};

class PageSettingsWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PageSettingsWriteTest, WritesAllNineInOrderAndCredentialsOnlyWithAuthentication)
{
    PageSettings settings;
    settings.serverName = "mail.example.org";
    settings.port = 70000;  // written as held, the page checked it
    settings.expiryHours = 0;
    settings.sendMailFrom = "Me <me@example.org>";
    // Mail is off in each case, yet types 1, 2 and 7 still write the credentials: the type
    // decides, not the mail switch.
    settings.useSendMailer = false;
    settings.authType = GetParam().authType;
    settings.userName = "alice";
    settings.password = "s3cret";

    RecordingStore store;
    WritePageSettings(store, settings);

    // Compares the complete list, so a changed order, an additional write or a read in between
    // fails as well as a wrong value.
    EXPECT_EQ(store.calls, (std::vector<std::string>{
                               "WriteString Server Name=mail.example.org",
                               "WriteInt Server Port=70000",
                               "WriteInt Message Expiration=0",
                               "WriteString Send Mail From=Me <me@example.org>",
                               "WriteBool Use Send Mailer=0",
                               "WriteInt Authentication Type=" + std::to_string(GetParam().authType),
                               std::string("WriteString User Name=") + GetParam().writtenUser,
                               std::string("WritePassword Password=") + GetParam().writtenPassword,
                               "WriteBool Failure Notices=0",
                           }));
}

// The last argument turns each case's name into the suffix of its test name. GoogleTest requires
// these to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(AuthTypes, PageSettingsWriteTest,
                         ::testing::Values(WriteCase{"None", 0, "", ""},
                                           WriteCase{"Login", 1, "alice", "s3cret"},
                                           WriteCase{"Plain", 2, "alice", "s3cret"},
                                           // Not one the page offers, but not None.
                                           WriteCase{"Unknown", 7, "alice", "s3cret"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lowest accepted number is 0 throughout, so a case gives the upper end alone. The value is
// compared for accepted texts; in refused cases its 0 has no meaning.
struct ParseCase {
    const char* text;
    std::uint32_t highest;
    bool accepted;
    std::uint32_t value;
};

class ParseUnsignedTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUnsignedTest, AcceptsOnlyDigitsWithinTheRange)
{
    const ParseCase& c = GetParam();
    const std::optional<std::uint32_t> parsed =
        ParseUnsigned(QString::fromUtf8(c.text), UnsignedRange{0, c.highest});
    // Stops before the optional is dereferenced when it is unexpectedly empty. The quotes in the
    // message make texts such as " 5" and the empty one readable.
    ASSERT_EQ(parsed.has_value(), c.accepted) << '"' << c.text << '"';
    if (c.accepted) {
        EXPECT_EQ(*parsed, c.value);
    }
}

// The pairs 65535 and 65536, and 72 and 73, sit on either side of a limit. 4294967296 is one more
// than 32 bits can hold and would wrap to 0 if the range were checked after the overflow; the long
// row of nines exceeds 64 bits as well. Leading zeros are allowed, while signs, spaces, hex and
// exponents are refused.
INSTANTIATE_TEST_SUITE_P(
    Fields, ParseUnsignedTest,
    ::testing::Values(ParseCase{"0", 65535, true, 0}, ParseCase{"25", 65535, true, 25},
                      ParseCase{"65535", 65535, true, 65535}, ParseCase{"65536", 65535, false, 0},
                      ParseCase{"00025", 65535, true, 25}, ParseCase{"72", 72, true, 72},
                      ParseCase{"73", 72, false, 0}, ParseCase{"", 65535, false, 0},
                      ParseCase{"-1", 65535, false, 0}, ParseCase{"+5", 65535, false, 0},
                      ParseCase{" 5", 65535, false, 0}, ParseCase{"5 ", 65535, false, 0},
                      ParseCase{"0x10", 65535, false, 0}, ParseCase{"1e3", 65535, false, 0},
                      // Arabic-Indic five: a digit to Unicode, not to the field.
                      ParseCase{"\xd9\xa5", 65535, false, 0},
                      ParseCase{"4294967295", 4294967295u, true, 4294967295u},
                      ParseCase{"4294967296", 4294967295u, false, 0},
                      ParseCase{"99999999999999999999999", 65535, false, 0}));

TEST(RangeMessageTest, NamesTheRange)
{
    // Looks for the two limits inside the message, leaving the rest of its wording free. The
    // second range shows that the upper limit comes from the argument.
    EXPECT_TRUE(RangeMessage(UnsignedRange{0, 65535}).contains(QStringLiteral("0 to 65535")));
    EXPECT_TRUE(RangeMessage(UnsignedRange{0, 72}).contains(QStringLiteral("0 to 72")));
}

TEST(FieldTextTest, AnUntouchedFieldGivesBackTheBytesItWasFilledWith)
{
    // Neither e9 before a space nor ff is valid UTF-8, so the shown text alone cannot bring these
    // bytes back.
    const std::string notUtf8 = "caf\xe9 \xff";
    const QString shown = ToFieldText(notUtf8);
    // The second argument is the value the field was filled from. The page passes its held value
    // in the same way, so OK on an untouched field stores the old bytes unchanged.
    EXPECT_EQ(FromFieldText(shown, notUtf8), notUtf8);
}

TEST(FieldTextTest, AnEditedFieldGivesItsTextAsUtf8)
{
    // The old value has its last letter as the single byte e9. Once the text is edited that byte
    // must not survive: the result is the new text in UTF-8, with c3 a9 followed by the
    // exclamation mark.
    const std::string previous = "caf\xe9";
    EXPECT_EQ(FromFieldText(QString::fromUtf8("caf\xc3\xa9!"), previous), "caf\xc3\xa9!");
    // A cleared field counts as an edit and gives an empty value, not the previous one.
    EXPECT_EQ(FromFieldText(QString(), previous), "");
}

}  // namespace
}  // namespace mailagent
