// The settings store as other programs leave it: values of the wrong type,
// files that are no store, and a store locked by another process. mailhost
// never crashes or hangs on them and says what is wrong.
#include <gtest/gtest.h>

#include "test_reliability_support.h"

namespace mailagent::reliability {
namespace {

constexpr auto kRunLimit = 60s;
// How long the other process keeps the store locked.
constexpr int kLockSeconds = 30;

// Runs a few lines of Python's sqlite3 on the store file.
void RunSql(const std::string& store, const std::string& statements)
{
    auto result = RunProgram(
        {kPython, "-c",
         "import sqlite3, sys\n"
         "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
         "c.executescript(sys.argv[2])\n",
         store, statements},
        {}, 20s);
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

struct WrongType {
    const char* name;
    const char* sql;  // run on the store after mailhost wrote good settings
};

void PrintTo(const WrongType& wrong, std::ostream* out) { *out << wrong.name; }

// The settings table: location, name, kind (0 text, 1 password, 2 integer,
// 3 boolean), value. Each row below is one another program could write.
const WrongType kWrongTypes[] = {
    {"PortAsText", "UPDATE settings SET value = '2525' WHERE name = 'Server Port'"},
    {"PortBeyond32Bits", "UPDATE settings SET value = 1099511627776 WHERE name = 'Server Port'"},
    {"PortAsReal", "UPDATE settings SET value = 25.5 WHERE name = 'Server Port'"},
    {"PortOfUnknownKind", "UPDATE settings SET kind = 77 WHERE name = 'Server Port'"},
    {"PortAsNull", "UPDATE settings SET value = NULL WHERE name = 'Server Port'"},
    {"ServerNameAsInteger", "UPDATE settings SET value = 127 WHERE name = 'Server Name'"},
    {"ServerNameAsBlob", "UPDATE settings SET value = x'00ff00' WHERE name = 'Server Name'"},
    {"SenderAsBlob", "UPDATE settings SET value = x'3c3e00' WHERE name = 'Send Mail From'"},
    {"AuthenticationAsText", "UPDATE settings SET value = 'LOGIN' WHERE name = 'Authentication Type'"},
    {"PasswordAsInteger",
     "INSERT OR REPLACE INTO settings (location, name, kind, value)"
     " VALUES ('SMTP Mail Server', 'Password', 1, 1234)"},
};

class WrongSettingTypes : public testing::TestWithParam<WrongType> {};

TEST_P(WrongSettingTypes, FallBackWithoutCrashing)
{
    FaultSmtpServer server("[]");
    MailHost host;
    host.UseServer(server.Port());
    RunSql(host.StorePath(), GetParam().sql);

    auto list = host.Run({"settings", "list"}, kRunLimit);
    ASSERT_FALSE(list.timedOut);
    EXPECT_EQ(list.signal, 0) << list.err;
    EXPECT_EQ(list.exitCode, 0) << list.err;

    auto send = host.Run({"send", "--to", "x@example.test", "--subject", "s", "--body", "b", "--wait", "3"},
                         kRunLimit);
    ASSERT_FALSE(send.timedOut);
    EXPECT_EQ(send.signal, 0) << send.err;
    // Delivered, failed on a default, or refused with a reason: never a crash.
    EXPECT_TRUE(send.exitCode == 0 || send.exitCode == 1 || send.exitCode == 3) << send.exitCode << send.err;
    EXPECT_NE(host.Log().find("successfully initialized"), std::string::npos) << host.Log() << send.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, WrongSettingTypes, testing::ValuesIn(kWrongTypes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WrongSettingType, MailSwitchOnAsTextCountsAsOffAndSaysHowToSwitchItOn)
{
    MailHost host;
    host.UseServer(25);
    RunSql(host.StorePath(), "UPDATE settings SET value = 'yes' WHERE name = 'Use Send Mailer'");

    auto send = host.Run({"send", "--to", "x@example.test", "--body", "b", "--wait", "3"}, kRunLimit);

    ASSERT_FALSE(send.timedOut);
    EXPECT_EQ(send.exitCode, 3) << send.err;
    EXPECT_NE(send.err.find("Use Send Mailer"), std::string::npos) << send.err;
}

TEST(ForeignStore, AnotherProgramsDatabaseIsRefusedAndLeftAlone)
{
    MailHost host;
    std::filesystem::create_directories(std::filesystem::path(host.StorePath()).parent_path());
    RunSql(host.StorePath(), "CREATE TABLE mine (x); INSERT INTO mine VALUES (42);");
    auto before = ReadFile(host.StorePath());

    auto send = host.Run({"send", "--to", "x@example.test", "--body", "b", "--wait", "3"}, kRunLimit);

    ASSERT_FALSE(send.timedOut);
    EXPECT_EQ(send.signal, 0) << send.err;
    EXPECT_EQ(send.exitCode, 3) << send.err;
    EXPECT_FALSE(send.err.empty());
    EXPECT_EQ(ReadFile(host.StorePath()), before) << "the other program's file was changed";
}

TEST(ForeignStore, GarbageFileIsRefusedWithAReason)
{
    MailHost host;
    std::filesystem::create_directories(std::filesystem::path(host.StorePath()).parent_path());
    std::string garbage(4096, '\0');
    for (std::size_t index = 0; index < garbage.size(); ++index)
        garbage[index] = static_cast<char>((index * 7919u) & 0xff);
    WriteFile(host.StorePath(), garbage);

    auto send = host.Run({"send", "--to", "x@example.test", "--body", "b", "--wait", "3"}, kRunLimit);
    auto list = host.Run({"settings", "list"}, kRunLimit);

    ASSERT_FALSE(send.timedOut);
    EXPECT_EQ(send.signal, 0) << send.err;
    EXPECT_EQ(send.exitCode, 3) << send.err;
    ASSERT_FALSE(list.timedOut);
    EXPECT_EQ(list.signal, 0) << list.err;
    EXPECT_NE(list.exitCode, 0);
    EXPECT_EQ(ReadFile(host.StorePath()), garbage);
}

// Another process holds an exclusive lock on the store for 30 s.
class LockedStore : public testing::Test {
protected:
    void SetUp() override
    {
        host_.UseServer(server_.Port());
        locker_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{kPython, "-c",
                                     "import sqlite3, sys, time\n"
                                     "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                     "c.execute('BEGIN EXCLUSIVE')\n"
                                     "c.execute('SELECT count(*) FROM settings').fetchall()\n"
                                     "print('LOCKED', flush=True)\n"
                                     "time.sleep(float(sys.argv[2]))\n",
                                     host_.StorePath(), std::to_string(kLockSeconds)},
            Environment{}, host_.Scratch());
        ASSERT_TRUE(WaitUntil([&] { return locker_->Output().find("LOCKED") != std::string::npos; }, 10s));
    }

    ProcessResult Send()
    {
        return host_.Run({"send", "--to", "x@example.test", "--body", "b", "--wait", "5"},
                         std::chrono::seconds(kLockSeconds - 5));
    }

    FaultSmtpServer server_{"[]"};
    MailHost host_;
    std::unique_ptr<ChildProcess> locker_;
};

// mailhost gives up after the store's bounded wait and says so, rather than
// hanging; a write that could not be stored does not pass as done.
TEST_F(LockedStore, HostEndsWithAnErrorInsteadOfHanging)
{
    auto send = Send();
    auto set = host_.Run({"settings", "set", "Server Port", "2526"}, std::chrono::seconds(kLockSeconds - 5));

    ASSERT_TRUE(locker_->Running()) << "the lock ended before mailhost did; the test proves nothing";
    ASSERT_FALSE(send.timedOut) << "mailhost waited on the locked store past its limit";
    EXPECT_EQ(send.signal, 0) << send.err;
    EXPECT_EQ(send.exitCode, 3) << send.err;
    EXPECT_FALSE(send.err.empty());
    ASSERT_FALSE(set.timedOut);
    EXPECT_EQ(set.signal, 0) << set.err;
    EXPECT_NE(set.exitCode, 0);
    EXPECT_FALSE(set.err.empty());
}

// A locked store is intact: the advice to move it aside would throw the
// user's settings away.
TEST_F(LockedStore, IsReportedAsBusyNotAsDamaged)
{
    auto send = Send();

    ASSERT_TRUE(locker_->Running());
    EXPECT_EQ(send.err.find("damaged"), std::string::npos) << send.err;
    EXPECT_EQ(send.err.find("Move the file aside"), std::string::npos) << send.err;
    EXPECT_NE(send.err.find("locked by another program"), std::string::npos) << send.err;
}

}  // namespace
}  // namespace mailagent::reliability
