/*
 * Exercises the settings store on real files: values by kind and location, sealed passwords, file
 * modes, read-only opening, and files that are no store of ours. Values are written through one
 * Registry and often read back through a new one, so the file and not memory has to supply the
 * answer. Where damage or a foreign row is needed, the tests change the database or the key file
 * directly. Two rules run through the reads: a value that is missing, of another kind or
 * impossible to unseal gives the caller's default, and a file that cannot be used is left byte for
 * byte as it was.
 */
#include "RegistryStoreSupport.h"

namespace {

using namespace registry_test;

TEST_F(RegistryStoreTest, StorePathFollowsXdgConfigHome)
{
    EXPECT_EQ(Registry::StorePath(), StoreFile().string());
    // The XDG rules call for an absolute path, so a relative one is ignored and the path falls
    // back to .config under HOME.
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    setenv("HOME", root_.c_str(), 1);
    EXPECT_EQ(Registry::StorePath(), (root_ / ".config/mailagent/settings.db").string());
}

TEST_F(RegistryStoreTest, ValuesOfEveryKindSurviveANewCreate)
{
    {
        // The inner block closes this store before the next Open. The values are awkward on
        // purpose: a negative number, a password with a percent sign and UTF-8 bytes, and an empty
        // text, which must come back as empty and not as the default.
        auto registry = Open();
        ASSERT_TRUE(registry);
        EXPECT_TRUE(registry->WriteString("Server Name", "mail.example.org"));
        EXPECT_TRUE(registry->WriteInt("Server Port", -587));
        EXPECT_TRUE(registry->WriteBool("Use Send Mailer", true));
        EXPECT_TRUE(registry->WritePassword("Password", "p%s w\xc3\xb6rd"));
        EXPECT_TRUE(registry->WriteString("Empty", ""));
    }
    auto registry = Open();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->ReadString("Server Name", "x"), "mail.example.org");
    EXPECT_EQ(registry->ReadInt("Server Port", 25), -587);
    EXPECT_TRUE(registry->ReadBool("Use Send Mailer", false));
    EXPECT_EQ(registry->ReadPassword("Password", "x"), "p%s w\xc3\xb6rd");
    EXPECT_EQ(registry->ReadString("Empty", "x"), "");
}

TEST_F(RegistryStoreTest, OverwriteKeepsOnlyTheLastValue)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    registry->WriteInt("Server Port", 25);
    registry->WriteInt("Server Port", 2525);
    EXPECT_EQ(registry->ReadInt("Server Port", 0), 2525);
    // A second write replaces the row; an added one would make the list 2 long.
    EXPECT_EQ(registry->List().size(), 1u);
}

TEST_F(RegistryStoreTest, MissingValuesReadAsTheirDefaults)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->ReadString("Server Name", "localhost"), "localhost");
    EXPECT_EQ(registry->ReadPassword("Password", ""), "");
    EXPECT_EQ(registry->ReadInt("Server Port", 25), 25);
    // Asked with both defaults, since a fixed false would pass the first check alone.
    EXPECT_FALSE(registry->ReadBool("Use Send Mailer", false));
    EXPECT_TRUE(registry->ReadBool("Use Send Mailer", true));
    EXPECT_EQ(registry->ReadString(nullptr, "d"), "d");
    // A null default counts as an empty text, while a null name or a null value makes a write
    // fail.
    EXPECT_EQ(registry->ReadString("Server Name", nullptr), "");
    EXPECT_FALSE(registry->WriteString(nullptr, "v"));
    EXPECT_FALSE(registry->WriteString("n", nullptr));
}

TEST_F(RegistryStoreTest, LocationsAreSeparateNamespaces)
{
    auto first = Open("SMTP Mail Server");
    auto second = Open("Other Location");
    ASSERT_TRUE(first && second);
    first->WriteString("Server Name", "one");
    first->WritePassword("Password", "secret one");
    EXPECT_EQ(second->ReadString("Server Name", "none"), "none");
    // A sealed password is bound to its location as well as its name.
    RunSql(StoreFile(),
           "INSERT INTO settings SELECT 'Other Location', name, kind, value FROM settings"
           " WHERE location = 'SMTP Mail Server' AND name = 'Password'");
    // The copied row has the right name, kind and bytes, so nothing but its location can make it
    // fail to open. The original must still open afterwards.
    EXPECT_EQ(second->ReadPassword("Password", "default"), "default");
    EXPECT_EQ(first->ReadPassword("Password", "default"), "secret one");
}

TEST_F(RegistryStoreTest, DirectoryAndFilesArePrivateEvenWithALooseUmask)
{
    // With umask 0 the modes asked for are the modes given, so a store relying on the user's umask
    // would show up here. The password is written because that makes the key file, whose mode is
    // checked too.
    const mode_t previous = umask(0);
    {
        auto registry = Open();
        ASSERT_TRUE(registry);
        registry->WritePassword("Password", "secret");
    }
    umask(previous);
    EXPECT_EQ(ModeOf(configHome_), 0700u);
    EXPECT_EQ(ModeOf(StoreDir()), 0700u);
    EXPECT_EQ(ModeOf(StoreFile()), 0600u);
    EXPECT_EQ(ModeOf(StoreDir() / "key"), 0600u);
}

TEST_F(RegistryStoreTest, StoreIsMadeEvenWithAUmaskThatDeniesTheOwner)
{
    // This umask strips all permission bits from new files, so the store has to set its modes
    // itself after creating them. The old umask is put back before the first ASSERT, which could
    // otherwise return and leave it in force for later tests.
    const mode_t previous = umask(0777);
    auto registry = Open();
    umask(previous);
    ASSERT_TRUE(registry);
    EXPECT_TRUE(registry->WriteInt("Server Port", 26));
    EXPECT_EQ(ModeOf(StoreFile()), 0600u);
}

struct UnusableFile {
    const char* what;
    std::string contents;
};

class RegistryUnusableFileTest : public RegistryStoreTest,
                                 public ::testing::WithParamInterface<UnusableFile> {};

TEST_P(RegistryUnusableFileTest, CreateReturnsNullAndLeavesTheFileAsItWas)
{
    fs::create_directories(StoreDir());
    WriteFile(StoreFile(), GetParam().contents);
    const std::string before = ReadFile(StoreFile());

    CapturingLog log;
    EXPECT_EQ(FaultOfOpening(ARegistry::ReadWrite, &log), StoreFault::Unusable);
    // Opened without a log, so the one entry counted below comes from the read-write attempt.
    EXPECT_EQ(FaultOfOpening(ARegistry::ReadOnly), StoreFault::Unusable);

    EXPECT_EQ(ReadFile(StoreFile()), before);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_THAT(log.entries[0], ::testing::HasSubstr(StoreFile().string()));
    // A leftover journal would mean that a write to the foreign file had been started.
    EXPECT_FALSE(fs::exists(StoreDir() / "settings.db-journal"));
}

std::string DamagedDatabase()
{
    // The length is given because the 16 bytes include the NUL that ends SQLite's signature; the
    // plain literal would yield 15.
    std::string header("SQLite format 3\0", 16);
    // Page size 4096, then pages of nonsense.
    header += std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8);
    // The real signature gets past a check of the first bytes, so the damage must be noticed
    // further in. Filling up to 8192 bytes gives two whole pages of 4096.
    return header + std::string(8192 - header.size(), '\xa5');
}

INSTANTIATE_TEST_SUITE_P(Files, RegistryUnusableFileTest,
                         ::testing::Values(UnusableFile{"text", "these are not the settings\n"},
                                           UnusableFile{"binary", std::string(4096, '\x7f')},
                                           UnusableFile{"damaged", DamagedDatabase()}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(RegistryStoreTest, AnotherProgramsDatabaseIsNotTakenOver)
{
    fs::create_directories(StoreDir());
    // A sound SQLite database with someone else's table: being readable is not enough, and the
    // settings table must not be added to it.
    RunSql(StoreFile(), "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep me');");
    const std::string before = ReadFile(StoreFile());
    EXPECT_EQ(FaultOfOpening(ARegistry::ReadWrite), StoreFault::Unusable);
    EXPECT_EQ(ReadFile(StoreFile()), before);
}

TEST_F(RegistryStoreTest, AValueOfAnotherKindReadsAsTheDefault)
{
    {
        auto registry = Open();
        ASSERT_TRUE(registry);
        // Each value is stored under a kind other than the one it is read with below. Even "587"
        // is not converted to a number, and a password stored as clear text is not accepted as
        // one.
        registry->WriteString("Server Port", "587");
        registry->WriteInt("Use Send Mailer", 1);
        registry->WriteBool("Server Name", true);
        registry->WriteString("Password", "clear text");
    }
    // Rows another program wrote with a kind that does not match the column.
    RunSql(StoreFile(),
           "INSERT INTO settings VALUES ('SMTP Mail Server', 'Message Expiration', 2, 'abc');"
           "INSERT INTO settings VALUES ('SMTP Mail Server', 'Big', 2, 4294967296);"
           "INSERT INTO settings VALUES ('SMTP Mail Server', 'Flag', 3, 7);"
           "INSERT INTO settings VALUES ('SMTP Mail Server', 'Odd', 9, 'x');");
    auto registry = Open();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->ReadInt("Server Port", 25), 25);
    EXPECT_FALSE(registry->ReadBool("Use Send Mailer", false));
    EXPECT_EQ(registry->ReadString("Server Name", "localhost"), "localhost");
    EXPECT_EQ(registry->ReadPassword("Password", ""), "");
    EXPECT_EQ(registry->ReadInt("Message Expiration", 24), 24);
    // 4294967296 is 2 to the power 32, one more than 32 bits can hold; cut down to an int32 it
    // would read as 0, so the default 1 shows that the range is checked.
    EXPECT_EQ(registry->ReadInt("Big", 1), 1);
    EXPECT_TRUE(registry->ReadBool("Flag", true));
    EXPECT_EQ(registry->ReadString("Odd", "d"), "d");
}

TEST_F(RegistryStoreTest, PasswordIsNotStoredInTheClear)
{
    const std::string secret = "correct horse battery staple";
    {
        auto registry = Open();
        ASSERT_TRUE(registry);
        ASSERT_TRUE(registry->WritePassword("Password", secret.c_str()));
    }
    // Looks through each file in the directory, so a copy of the secret left beside the database
    // would be found too.
    for (const auto& entry : fs::directory_iterator(StoreDir()))
        EXPECT_EQ(ReadFile(entry.path()).find(secret), std::string::npos) << entry.path();
    EXPECT_EQ(fs::file_size(StoreDir() / "key"), 32u);
    EXPECT_EQ(Open()->ReadPassword("Password", ""), secret);
}

TEST_F(RegistryStoreTest, SealingTwiceGivesDifferentBytes)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    // The same text under two names must give two distinct values in the table; equal bytes would
    // tell a reader of the file that the passwords are equal.
    registry->WritePassword("A", "same");
    registry->WritePassword("B", "same");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(StoreFile().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(DISTINCT value) FROM settings", -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// One way to spoil a stored password: by SQL, by removing the key, or by replacing it. An empty
// sql or newKey skips that step.
struct BrokenSeal {
    const char* what;
    std::string sql;       // run on the store after the password was written
    bool removeKey;
    std::string newKey;    // written to the key file when not empty
    // Differs from the default in the row that renames the setting, where the value has to be
    // looked up under its new name.
    const char* readName = "Password";
};

class RegistryBrokenSealTest : public RegistryStoreTest, public ::testing::WithParamInterface<BrokenSeal> {};

TEST_P(RegistryBrokenSealTest, PasswordThatDoesNotOpenReadsAsTheDefault)
{
    // The temporary store is closed at the end of this statement, so the changes below meet a
    // finished file. The read at the end opens a new store, which has to take the key from the
    // disk as it is then.
    ASSERT_TRUE(Open()->WritePassword("Password", "secret"));
    if (!GetParam().sql.empty())
        RunSql(StoreFile(), GetParam().sql);
    if (GetParam().removeKey)
        fs::remove(StoreDir() / "key");
    if (!GetParam().newKey.empty())
        WriteFile(StoreDir() / "key", GetParam().newKey);
    EXPECT_EQ(Open()->ReadPassword(GetParam().readName, "default"), "default");
}

INSTANTIATE_TEST_SUITE_P(
    Seals, RegistryBrokenSealTest,
    ::testing::Values(
        // The byte is random: one already 'x' becomes 'y', so the seal always breaks.
        BrokenSeal{"flipped_byte",
                   "UPDATE settings SET value = CAST(substr(value, 1, 20) || CASE substr(value, 21, 1) WHEN x'78' "
                   "THEN 'y' ELSE 'x' END || substr(value, 22) AS BLOB)",
                   false, ""},
        BrokenSeal{"truncated", "UPDATE settings SET value = substr(value, 1, 28)", false, ""},
        BrokenSeal{"empty", "UPDATE settings SET value = x''", false, ""},
        BrokenSeal{"moved_to_another_name", "UPDATE settings SET name = 'Other'", false, "", "Other"},
        BrokenSeal{"key_removed", "", true, ""},
        BrokenSeal{"other_key", "", false, std::string(32, 'k')},
        BrokenSeal{"short_key", "", false, std::string(31, 'k')}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(RegistryStoreTest, ReadOnlyRefusesWrites)
{
    // Written by a separate read-write store first, so the last check can tell a refused write or
    // removal from one that went through.
    ASSERT_TRUE(Open()->WriteInt("Server Port", 587));
    auto registry = Open(kLocation, ARegistry::ReadOnly);
    ASSERT_TRUE(registry);
    EXPECT_FALSE(registry->WriteInt("Server Port", 25));
    EXPECT_FALSE(registry->Remove("Server Port"));
    EXPECT_EQ(registry->ReadInt("Server Port", 0), 587);
}

TEST_F(RegistryStoreTest, ReadOnlyOnAFreshStoreReadsDefaults)
{
    // No store exists yet, and opening it read-only must still succeed and behave like an empty
    // one, not return null.
    auto registry = Open(kLocation, ARegistry::ReadOnly);
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->ReadInt("Server Port", 25), 25);
    EXPECT_TRUE(registry->List().empty());
}

TEST_F(RegistryStoreTest, ListShowsKindsAndHidesThePassword)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    registry->WriteString("Server Name", "relay");
    registry->WriteInt("Server Port", 465);
    registry->WriteBool("Use Send Mailer", false);
    registry->WritePassword("Password", "secret");
    // A row of another location, which would make the list 5 long if List did not keep to its own.
    Open("Other")->WriteString("Elsewhere", "x");

    const auto listed = registry->List();
    ASSERT_EQ(listed.size(), 4u);
    // The list is expected in order of name, not of writing: Password was written last and comes
    // first. Its kind is shown but its value stays empty.
    EXPECT_EQ(listed[0].name, "Password");
    EXPECT_EQ(listed[0].kind, SettingKind::Password);
    EXPECT_EQ(listed[0].value, "");
    EXPECT_EQ(listed[1].name, "Server Name");
    EXPECT_EQ(listed[1].kind, SettingKind::String);
    EXPECT_EQ(listed[1].value, "relay");
    EXPECT_EQ(listed[2].kind, SettingKind::Int);
    EXPECT_EQ(listed[2].value, "465");
    EXPECT_EQ(listed[3].kind, SettingKind::Bool);
    EXPECT_EQ(listed[3].value, "false");
}

TEST_F(RegistryStoreTest, RemoveBringsBackTheDefault)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    registry->WriteInt("Server Port", 465);
    EXPECT_TRUE(registry->Remove("Server Port"));
    // Removing a name that is already gone counts as success, so callers need not check for it
    // first.
    EXPECT_TRUE(registry->Remove("Server Port"));
    // Read through a new store, so the removal must have reached the file.
    EXPECT_EQ(Open()->ReadInt("Server Port", 25), 25);
}

}  // namespace
