/*
 * Drives the built mailhost from its command line and checks exit codes, both output streams and
 * the files left behind. Tests go through Run, which starts mailhost with the test's scratch
 * folder as configuration home, so what one command stores reaches the next through the settings
 * store on disk. Order within a test therefore matters: a set has to come before the get that
 * reads it back. A table of bad command lines feeds one parameterized test that expects exit 2,
 * while the single tests cover stored values, help, plug-in loading and stores that cannot be
 * used, for which exit 3 is expected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "MailHostRun.h"
#include "TestSupport.h"
#include "mailagent.h"

namespace {

namespace fs = std::filesystem;
using mailagent::host::testing::RunMailHost;
using mailagent::host::testing::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode and stream-buffer iterators keep the bytes as stored, so the result can be compared
// across runs or searched for a secret. A file that cannot be opened gives an empty string and no
// failure, so a caller comparing two reads has to know that the file exists.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GoogleTest builds a new fixture object for each test, so the scratch folder, and with it the
// settings, is not shared between tests, while several runs inside one test do share it.
class HostCommandTest : public ::testing::Test {
protected:
    // A timeout is recorded here as a non-fatal failure, so callers need not test for it. They
    // still get the result, with exit code -1 if the program was killed. Without stdinText the
    // program is given an empty input.
    RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "")
    {
        RunResult result = RunMailHost(args, home_.string(), stdinText);
        EXPECT_FALSE(result.timedOut) << "mailhost hung";
        return result;
    }

    // A fresh home does not have this folder yet, so a test that puts something into it must
    // create it first.
    fs::path StoreDir() const { return home_ / "mailagent"; }

    // Puts a line of plain text where the settings database is expected, so that a command opening
    // the store meets a file that is there but unusable, which is a different case from no file at
    // all.
    void PutGarbageStore()
    {
        // The folder has to come first: an output stream does not create missing parent folders
        // and would fail without a word.
        fs::create_directories(StoreDir());
        std::ofstream(StoreDir() / "settings.db") << "no database here\n";
    }

    mailagent::test::TemporaryDirectory scratch_{"mailagent-host"};
    // Bound from scratch_, so it has to stay declared after it: members are initialized in the
    // order of their declaration, and the other way round the reference would be taken from an
    // object not yet built.
    const fs::path& home_ = scratch_.Path();
};

// One command line that mailhost has to refuse, with the words the user should see.
struct UsageCase {
    // Becomes the suffix of the test's name, so it must be unique within the table and hold
    // letters and digits alone, as GoogleTest demands of such names.
    const char* what;
    std::vector<std::string> args;
    const char* said;  // part of the message on standard error
};

// Joins the fixture with the parameter interface, so table cases get the same Run and a scratch
// folder of their own.
class HostUsageTest : public HostCommandTest, public ::testing::WithParamInterface<UsageCase> {};

// The message is looked for on standard error, and the test compares a fragment, so the rest of
// the wording may change without touching the table.
TEST_P(HostUsageTest, ExitsTwoWithAMessage)
{
    const RunResult result = Run(GetParam().args);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr(GetParam().said));
}

// Numeric rows sit one step outside a range: 17 connections against 1 to 16, port 65536 and -1
// against 0 to 65535, 73 against 0 to 72. 4294967296 is 2 to the power of 32; cut to 32 bits it
// would become 0, an allowed port, so this row catches a silent wrap. The row for "server name"
// pins that names are matched with their case. In \x1b and \x7f the @ that follows ends the hex
// number; a hex digit there would be read as part of it.
INSTANTIATE_TEST_SUITE_P(
    Commands, HostUsageTest,
    ::testing::Values(
        UsageCase{"PortNotANumber", {"settings", "set", "Server Port", "abc"}, "\"Server Port\" takes an integer"},
        UsageCase{"PortTooBig", {"settings", "set", "Server Port", "4294967296"}, "takes an integer"},
        UsageCase{"ConnectionsNone", {"settings", "set", "Connections", "0"}, "from 1 to 16), not \"0\""},
        UsageCase{"ConnectionsTooMany", {"settings", "set", "Connections", "17"}, "from 1 to 16), not \"17\""},
        UsageCase{"PortBeyondTcp", {"settings", "set", "Server Port", "65536"}, "from 0 to 65535), not \"65536\""},
        UsageCase{"PortNegative", {"settings", "set", "Server Port", "-1"}, "from 0 to 65535), not \"-1\""},
        UsageCase{"ExpiryOverThreeDays", {"settings", "set", "Message Expiration", "73"}, "from 0 to 72)"},
        UsageCase{"DelayWarningPastAnyExpiry", {"settings", "set", "Delay Warning", "73"}, "from 0 to 72)"},
        UsageCase{"NoticesNotABoolean", {"settings", "set", "Failure Notices", "sometimes"}, "takes a boolean"},
        UsageCase{"AuthUnknown", {"settings", "set", "Authentication Type", "5"}, "from 0 to 4), not \"5\""},
        UsageCase{"AuthUnknownName", {"settings", "set", "Authentication Type", "cram-md5"}, "or a name: none, login"},
        UsageCase{"SenderWithoutAddress", {"settings", "set", "Send Mail From", "Just A Name"}, "takes an address"},
        UsageCase{"SenderEmpty", {"settings", "set", "Send Mail From", ""}, "takes an address"},
        UsageCase{"SwitchNotABoolean", {"settings", "set", "Use Send Mailer", "maybe"}, "takes a boolean"},
        UsageCase{"UnknownSet", {"settings", "set", "Server", "x"}, "unknown setting \"Server\""},
        UsageCase{"UnknownGet", {"settings", "get", "server name"}, "unknown setting"},
        UsageCase{"UnknownUnset", {"settings", "unset", "Colour"}, "unknown setting"},
        UsageCase{"SetWithoutValue", {"settings", "set", "Server Name"}, "needs a value"},
        UsageCase{"PasswordOnCommandLine", {"settings", "set", "Password", "hunter2"}, "never taken from the command line"},
        UsageCase{"ClientSecretOnCommandLine", {"settings", "set", "OAuth Client Secret", "s3"},
                  "run `mailhost settings set \"OAuth Client Secret\"` and type it"},
        UsageCase{"SendWithoutRecipient", {"send", "--subject", "s"}, "--to or --batch"},
        UsageCase{"SendNegativeWait", {"send", "--to", "a@x.test", "--wait", "-1"}, "--wait"},
        UsageCase{"UnknownCommand", {"sned", "--to", "a@x.test"}, "unknown command \"sned\"; did you mean \"send\"?"},
        UsageCase{"NoCommand", {}, "  settings     list | get NAME"},
        UsageCase{"OnlyGlobalOptions", {"--log", "/tmp/x", "--quiet"}, "  test-mail    "},
        UsageCase{"HelpForNoSuchCommand", {"help", "setings"}, "did you mean \"settings\"?"},
        UsageCase{"MistypedCheck", {"chek", "--verbose"}, "unknown command \"chek\"; did you mean \"check\"?"},
        UsageCase{"SettingsWithoutVerb", {"settings"}, "needs one of list, get, set, unset"},
        // A NUL cannot pass through argv; batch lines carry it (BatchLineTest).
        UsageCase{"LineEndInRecipient", {"send", "--to", "a@x.test\nb@y.test"}, "--to holds a control byte"},
        UsageCase{"LineEndInSender", {"send", "--to", "a@x", "--from", "Me\r\nBcc: e@y <m@x>"}, "--from holds"},
        UsageCase{"EscapeInCc", {"send", "--to", "a@x", "--cc", "c@x", "--cc", "d\x1b@x"}, "--cc holds"},
        UsageCase{"DeleteInBcc", {"send", "--to", "a@x", "--bcc", "b\x7f@x"}, "--bcc holds"},
        UsageCase{"TabInSubject", {"send", "--to", "a@x", "--subject", "a\tb"}, "--subject holds"},
        UsageCase{"NullSenderOfAComposedMessage", {"send", "--to", "a@x", "--from", "<>"},
                  "--from <> is the null sender"},
        UsageCase{"LineEndInFileName", {"send", "--to", "a@x", "--attach", "/tmp/a\nb.txt"}, "--attach holds"},
        UsageCase{"LogFileInMissingFolder", {"--log", "/nonexistent/dir/log", "send", "--to", "a@x"}, "log file"}),
    [](const auto& info) { return std::string(info.param.what); });

// Looking never leaves a trace: a store made by a read would hide later
// mistakes in XDG_CONFIG_HOME and litter read-only homes.
TEST_F(HostCommandTest, ReadOnlyCommandsCreateNoFiles)
{
    // The first element spells out its type because the loop deduces the list's element type from
    // it; the bare braces after it then convert to the same vector.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"settings", "list"}, {"settings", "get", "Server Name"}, {"--version"},
          {"send", "--to", "a@x.test", "--wait", "1"}}) {
        const RunResult result = Run(args);
        // Exit 2 would mean that the command line itself was refused, and then the missing folder
        // would prove nothing. Other codes pass, since send ends with 3 in a home where mail is
        // off.
        EXPECT_NE(result.exitCode, 2) << result.err;
        EXPECT_FALSE(fs::exists(StoreDir())) << args[0] << " " << args.back();
    }
    // With no store to read, get has to answer with the built-in default.
    EXPECT_EQ(Run({"settings", "get", "Server Port"}).out, "25\n");
}

// The other side of the usage table's range rows: 65535 and 72 are taken where 65536 and 73 are
// refused, so a limit moved by one shows in one of the two tests. The pairs share one store and
// overwrite each other, and get must return the text as given, display name included.
TEST_F(HostCommandTest, EdgesOfTheDialogsRangesAreTaken)
{
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Server Port", "0"}, {"Server Port", "65535"}, {"Message Expiration", "0"},
             {"Message Expiration", "72"}, {"Authentication Type", "2"}, {"Authentication Type", "4"},
             {"Send Mail From", "Me <me@example.org>"}, {"Send Mail From", "me@example.org"}}) {
        const RunResult result = Run({"settings", "set", name, value});
        EXPECT_EQ(result.exitCode, 0) << name << "=" << value << ": " << result.err;
        EXPECT_EQ(Run({"settings", "get", name}).out, value + "\n");
    }
}

TEST_F(HostCommandTest, AuthenticationTypeIsSetByNameAndListedWithIt)
{
    // The name is given in capitals and listed in small letters, so it is matched without regard
    // to case. What is stored is the number: get prints the bare 3, and list adds the name in
    // brackets.
    ASSERT_EQ(Run({"settings", "set", "Authentication Type", "XOAUTH2"}).exitCode, 0);
    EXPECT_EQ(Run({"settings", "get", "Authentication Type"}).out, "3\n");
    EXPECT_THAT(Run({"settings", "list"}).out, HasSubstr("Authentication Type           integer  3 (xoauth2)\n"));
    // A value that is also a command's name stays the value.
    ASSERT_EQ(Run({"settings", "set", "Authentication Type", "login"}).exitCode, 0);
    EXPECT_EQ(Run({"settings", "get", "Authentication Type"}).out, "1\n");
    ASSERT_EQ(Run({"settings", "set", "User Name", "send"}).exitCode, 0);
    EXPECT_EQ(Run({"settings", "get", "User Name"}).out, "send\n");
}

// Help is asked for, so it goes to standard output and succeeds.
TEST_F(HostCommandTest, HelpListsEveryCommandOrOneCommandsOptions)
{
    // The spaces around a command's name in the expected words tie the match to its entry in the
    // listing; a bare "send" could be found in other help text as well.
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> said;
    } cases[] = {
        {{"help"}, {"usage: mailhost", "  send ", "  test-mail ", "  configure ", "  settings ", "  help "}},
        {{"--help"}, {"usage: mailhost", "  send "}},
        {{"help", "send"}, {"--batch", "--attach", "--body-file"}},
        {{"send", "--help"}, {"--batch", "--wait"}},
    };
    for (const auto& c : cases) {
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, 0) << c.args[0] << ": " << result.err;
        for (const char* said : c.said)
            EXPECT_THAT(result.out, HasSubstr(said)) << c.args[0];
    }
}

// Global options may follow the command, at any depth.
TEST_F(HostCommandTest, GlobalOptionsAfterTheCommandAreTaken)
{
    // A path that does not exist makes the option's effect visible: the run can name this file in
    // its error only if --plugin was understood behind the command and its own options.
    const std::string missing = (home_ / "missing.so").string();
    const RunResult send = Run({"send", "--to", "a@x.test", "--wait", "1", "--plugin", missing});
    EXPECT_EQ(send.exitCode, 3) << send.err;
    EXPECT_THAT(send.err, HasSubstr("looked for " + missing));

    const fs::path log = home_ / "after.log";
    const RunResult set = Run({"settings", "set", "Server Port", "587", "--log", log.string()});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    // Shows that the earlier --log was not taken as part of the value 587, and that --quiet behind
    // a get neither changes the name looked up nor silences the answer.
    EXPECT_EQ(Run({"settings", "get", "Server Port", "--quiet"}).out, "587\n");
}

// Number and folder come from the header and the build, so the test follows a raised interface
// version without an edit. No --plugin is given, so this also pins the default plug-in path.
TEST_F(HostCommandTest, VersionNamesTheInterfaceAndThePlugin)
{
    const RunResult result = Run({"--version"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("(plug-in interface " + std::to_string(mailagent::kInterfaceVersion) + ")"));
    EXPECT_THAT(result.out, HasSubstr("plug-in: " + std::string(MAILAGENT_BIN_DIR) + "/libmailagent.so"));
}

// check without a server to talk to: by MX there is none to check, and an
// unreachable one is named with the system's reason and what to change.
TEST_F(HostCommandTest, CheckExplainsWhatItCouldNotCheck)
{
    struct Case {
        const char* server;
        int status;
        const char* out;
        const char* err;
    };
    // Port 1 on the loopback address is expected to have no listener, so the connection is refused
    // at once and the test does not sit through a timeout.
    for (const Case& c : {Case{"", 0, "mail goes to the mail exchangers (MX)", ""},
                          Case{"127.0.0.1", 1, "reached: no\nlogin:   not tried\n",
                               "server connect error (127.0.0.1 port 1: Connection refused)\n    Check \"Server Name\""}}) {
        // Both cases share one store, so the settings are written anew before each check. A login
        // type and a user name are set so that the report has a login to call "not tried".
        ASSERT_EQ(Run({"settings", "set", "Server Name", c.server}).exitCode, 0);
        ASSERT_EQ(Run({"settings", "set", "Server Port", "1"}).exitCode, 0);
        ASSERT_EQ(Run({"settings", "set", "Authentication Type", "1"}).exitCode, 0);
        ASSERT_EQ(Run({"settings", "set", "User Name", "someone"}).exitCode, 0);
        const RunResult result = Run({"check"});
        EXPECT_EQ(result.exitCode, c.status) << c.server << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr(c.out)) << c.server;
        EXPECT_THAT(result.err, HasSubstr(c.err)) << c.server;
    }
}

TEST_F(HostCommandTest, WrongTypeWritesNothing)
{
    // The exit code of this refusal is checked in the usage table; here it matters that the
    // default 25 is still what get returns afterwards.
    Run({"settings", "set", "Server Port", "abc"});
    const RunResult got = Run({"settings", "get", "Server Port"});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.out, "25\n");
}

TEST_F(HostCommandTest, SettingsAreStoredTypedAndThePasswordIsHidden)
{
    EXPECT_EQ(Run({"settings", "set", "Server Name", "relay.example.test"}).exitCode, 0);
    EXPECT_EQ(Run({"settings", "set", "Server Port", "587"}).exitCode, 0);
    EXPECT_EQ(Run({"settings", "set", "Use Send Mailer", "yes"}).exitCode, 0);
    // The password comes through standard input because the command line refuses it. The line end
    // is what a typed line would carry.
    const RunResult password = Run({"settings", "set", "Password"}, "s3cret-Value\n");
    EXPECT_EQ(password.exitCode, 0) << password.err;

    const RunResult list = Run({"settings", "list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("relay.example.test"));
    EXPECT_THAT(list.out, HasSubstr("587"));
    EXPECT_THAT(list.out, HasSubstr("true"));
    EXPECT_THAT(list.out, HasSubstr("********"));
    EXPECT_THAT(list.out, Not(HasSubstr("s3cret")));
    // Has to run before Connections is set to 16 below: for an unset value the list shows the
    // default in its place.
    EXPECT_THAT(list.out, HasSubstr("Connections                   integer  (default: 4)\n"));
    // Eight asterisks stand for a password of twelve characters, so the mask does not give its
    // length away.
    EXPECT_EQ(Run({"settings", "get", "Password"}).out, "********\n");
    EXPECT_EQ(Run({"settings", "get", "Server Port"}).out, "587\n");
    EXPECT_EQ(Run({"settings", "set", "Connections", "16"}).exitCode, 0);
    EXPECT_EQ(Run({"settings", "get", "Connections"}).out, "16\n");
    // Goes through the whole folder, not just settings.db, so a side file left by the store cannot
    // hold the password in clear text unnoticed.
    for (const auto& entry : fs::directory_iterator(StoreDir()))
        EXPECT_THAT(ReadFile(entry.path()), Not(HasSubstr("s3cret"))) << entry.path();
}

TEST_F(HostCommandTest, PasswordFromAnEmptyStandardInputIsRefused)
{
    // Run hands over an empty input by default, so the read ends at once instead of waiting for
    // someone to type.
    const RunResult result = Run({"settings", "set", "Password"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("no password"));
}

TEST_F(HostCommandTest, UnsetBringsBackTheDefault)
{
    // 48 differs from the default 24, so the first get proves that the value was stored and the
    // last one that unset took it away.
    Run({"settings", "set", "Message Expiration", "48"});
    EXPECT_EQ(Run({"settings", "get", "Message Expiration"}).out, "48\n");
    EXPECT_EQ(Run({"settings", "unset", "Message Expiration"}).exitCode, 0);
    EXPECT_EQ(Run({"settings", "get", "Message Expiration"}).out, "24\n");
}

TEST_F(HostCommandTest, UnreadableStoreExitsThreeAndIsLeftAlone)
{
    PutGarbageStore();
    // Read before the first command and compared after the last, so a change by one of the four
    // shows. The set matters most: a writer that made a new store over the damaged one would
    // destroy what could still be rescued.
    const std::string before = ReadFile(StoreDir() / "settings.db");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"settings", "list"}, {"settings", "get", "Server Name"},
          {"settings", "set", "Server Port", "25"}, {"send", "--to", "a@x.test", "--wait", "1"}}) {
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, 3) << args[0] << " " << args[1] << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr((StoreDir() / "settings.db").string())) << args[1];
    }
    EXPECT_EQ(ReadFile(StoreDir() / "settings.db"), before);
}

TEST_F(HostCommandTest, StoreOthersMayChangeExitsThreeWithTheFix)
{
    fs::create_directories(StoreDir());
    // A separate step because creating a folder applies the process umask, which commonly takes
    // write access from others. Setting the mode afterwards gives 0777 whatever the umask is.
    fs::permissions(StoreDir(), fs::perms::all);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"settings", "list"}, {"settings", "set", "Server Port", "25"},
          {"test-mail", "--to", "a@x.test"}, {"send", "--to", "a@x.test", "--wait", "1"}}) {
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, 3) << args[0] << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr(StoreDir().string() + " is not private to you")) << args[0];
        EXPECT_THAT(result.err, HasSubstr("chmod go-w")) << args[0];
        // That advice belongs to a damaged store. Here the folder's mode is at fault and there is
        // no file to move.
        EXPECT_THAT(result.err, Not(HasSubstr("Move the file aside"))) << args[0];
    }
    EXPECT_FALSE(fs::exists(StoreDir() / "settings.db")) << "the store was made in a folder others may change";
}

TEST_F(HostCommandTest, MissingOrForeignPluginIsNamed)
{
    std::ofstream(home_ / "not-a-library.so") << "text\n";
    // Loading gets one stage further in each case: the file is absent, it is no shared library, it
    // lacks the entry point, it reports another interface version. The last plug-in aborts in
    // LoadApp, so a clean exit 3 also shows that the version was compared before LoadApp was
    // called.
    const struct {
        std::string plugin;
        std::string said;
    } cases[] = {
        {(home_ / "missing.so").string(), "no such plug-in"},
        {(home_ / "not-a-library.so").string(), "cannot load the plug-in"},
        {std::string(MAILAGENT_BIN_DIR) + "/libmailagent-registry.so", "has no LoadApp"},
        {std::string(MAILAGENT_BIN_DIR) + "/libmailagent_other_version.so", "speaks interface " + std::to_string(mailagent::kInterfaceVersion + 1) + ", mailhost needs " +
             std::to_string(mailagent::kInterfaceVersion)},
    };
    for (const auto& c : cases) {
        const RunResult result = Run({"--plugin", c.plugin, "send", "--to", "a@x.test", "--wait", "1"});
        EXPECT_EQ(result.exitCode, 3) << c.plugin;
        EXPECT_THAT(result.err, HasSubstr(c.said));
        EXPECT_THAT(result.err, HasSubstr(c.plugin));
    }
}

// The dialog lives in a module of its own beside the plug-in; without it
// the rest still works and the dialog's absence is said.
TEST_F(HostCommandTest, MissingDialogModuleIsNamedAndOnlyTheDialogFails)
{
    const fs::path alone = home_ / "plugin-alone";
    fs::create_directories(alone);
    // Copying the one library into an empty folder is what takes the dialog module away; the
    // original folder stays untouched for other tests.
    fs::copy_file(fs::path(MAILAGENT_BIN_DIR) / "libmailagent.so", alone / "libmailagent.so");
    const std::string plugin = (alone / "libmailagent.so").string();

    const RunResult configure = Run({"--plugin", plugin, "configure"});
    EXPECT_NE(configure.exitCode, 0);
    EXPECT_THAT(configure.err, HasSubstr("error Mail Transport Agent can not show its configuration dialog: "));
    EXPECT_THAT(configure.err, HasSubstr("libmailagent_dialog.so"));
    // Taking a picture needs the same module, so it has to fail as well and must not leave an
    // empty picture file behind.
    EXPECT_NE(Run({"--plugin", plugin, "configure", "--screenshot", (home_ / "shot.png").string()}).exitCode, 0);
    EXPECT_FALSE(fs::exists(home_ / "shot.png"));
    EXPECT_EQ(Run({"--plugin", plugin, "settings", "list"}).exitCode, 0);
}

TEST_F(HostCommandTest, SendWithMailOffExitsThreeAndSaysHowToSwitchItOn)
{
    // Nothing was set in this home, so the test also pins that mail is off by default. The quotes
    // in the expected command are needed because the setting's name has spaces.
    const RunResult result = Run({"send", "--to", "a@x.test", "--body", "b", "--wait", "1"});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_THAT(result.err, HasSubstr("mailhost settings set \"Use Send Mailer\" true"));
}

}  // namespace
