#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Registry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLocation = "SMTP Mail Server";

struct RegistryDestruct {
    void operator()(Registry* registry) const { Object::Destruct(registry); }
};
using RegistryPtr = std::unique_ptr<Registry, RegistryDestruct>;

RegistryPtr Open(const char* location = kLocation, ARegistry::Modus modus = ARegistry::ReadWrite,
                 Error_Handler* log = nullptr)
{
    return RegistryPtr(Registry::Create(location, modus, log));
}

// The store's word on why it gave none: null for the store, else the fault.
StoreFault FaultOfOpening(ARegistry::Modus modus, Error_Handler* log = nullptr)
{
    StoreFault fault = StoreFault::None;
    const RegistryPtr registry(Registry::Create(kLocation, modus, log, fault));
    EXPECT_EQ(registry == nullptr, fault != StoreFault::None) << "a store comes with no fault, and only then";
    return fault;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

mode_t ModeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Runs SQL on the store file as another program would.
void RunSql(const fs::path& database, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

class CapturingLog : public Error_Handler {
public:
    CapturingLog() : Error_Handler(nullptr) {}
    std::vector<std::string> entries;

protected:
    void Emit(Enum_Status, std::string_view text) override { entries.emplace_back(text); }
};

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mailagent-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Not made yet: Create must make the whole chain.
        configHome_ = root_ / "config";
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }

    fs::path StoreDir() const { return configHome_ / "mailagent"; }
    fs::path StoreFile() const { return StoreDir() / "settings.db"; }

    fs::path root_;
    fs::path configHome_;
};

TEST_F(RegistryStoreTest, StorePathFollowsXdgConfigHome)
{
    EXPECT_EQ(Registry::StorePath(), StoreFile().string());
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    setenv("HOME", root_.c_str(), 1);
    EXPECT_EQ(Registry::StorePath(), (root_ / ".config/mailagent/settings.db").string());
}

TEST_F(RegistryStoreTest, ValuesOfEveryKindSurviveANewCreate)
{
    {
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
    EXPECT_EQ(registry->List().size(), 1u);
}

TEST_F(RegistryStoreTest, MissingValuesReadAsTheirDefaults)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->ReadString("Server Name", "localhost"), "localhost");
    EXPECT_EQ(registry->ReadPassword("Password", ""), "");
    EXPECT_EQ(registry->ReadInt("Server Port", 25), 25);
    EXPECT_FALSE(registry->ReadBool("Use Send Mailer", false));
    EXPECT_TRUE(registry->ReadBool("Use Send Mailer", true));
    EXPECT_EQ(registry->ReadString(nullptr, "d"), "d");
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
    EXPECT_EQ(second->ReadPassword("Password", "default"), "default");
    EXPECT_EQ(first->ReadPassword("Password", "default"), "secret one");
}

TEST_F(RegistryStoreTest, DirectoryAndFilesArePrivateEvenWithALooseUmask)
{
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
    EXPECT_EQ(FaultOfOpening(ARegistry::ReadOnly), StoreFault::Unusable);

    EXPECT_EQ(ReadFile(StoreFile()), before);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_THAT(log.entries[0], ::testing::HasSubstr(StoreFile().string()));
    EXPECT_FALSE(fs::exists(StoreDir() / "settings.db-journal"));
}

std::string DamagedDatabase()
{
    std::string header("SQLite format 3\0", 16);
    // Page size 4096, then pages of nonsense.
    header += std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8);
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
    for (const auto& entry : fs::directory_iterator(StoreDir()))
        EXPECT_EQ(ReadFile(entry.path()).find(secret), std::string::npos) << entry.path();
    EXPECT_EQ(fs::file_size(StoreDir() / "key"), 32u);
    EXPECT_EQ(Open()->ReadPassword("Password", ""), secret);
}

TEST_F(RegistryStoreTest, SealingTwiceGivesDifferentBytes)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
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

struct BrokenSeal {
    const char* what;
    std::string sql;       // run on the store after the password was written
    bool removeKey;
    std::string newKey;    // written to the key file when not empty
    const char* readName = "Password";
};

class RegistryBrokenSealTest : public RegistryStoreTest, public ::testing::WithParamInterface<BrokenSeal> {};

TEST_P(RegistryBrokenSealTest, PasswordThatDoesNotOpenReadsAsTheDefault)
{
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
    ASSERT_TRUE(Open()->WriteInt("Server Port", 587));
    auto registry = Open(kLocation, ARegistry::ReadOnly);
    ASSERT_TRUE(registry);
    EXPECT_FALSE(registry->WriteInt("Server Port", 25));
    EXPECT_FALSE(registry->Remove("Server Port"));
    EXPECT_EQ(registry->ReadInt("Server Port", 0), 587);
}

TEST_F(RegistryStoreTest, ReadOnlyOnAFreshStoreReadsDefaults)
{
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
    Open("Other")->WriteString("Elsewhere", "x");

    const auto listed = registry->List();
    ASSERT_EQ(listed.size(), 4u);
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
    EXPECT_TRUE(registry->Remove("Server Port"));
    EXPECT_EQ(Open()->ReadInt("Server Port", 25), 25);
}

// Each child opens, writes and closes the store many times while the other
// does the same, as the host and an agent in another process would.
int WriteManyTimes(int child, int rounds)
{
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        Registry* registry = Registry::Create(kLocation, ARegistry::ReadWrite, nullptr);
        if (registry == nullptr) {
            ++failures;
            continue;
        }
        const std::string name = "child " + std::to_string(child) + " value " + std::to_string(i);
        if (!registry->WriteInt(name.c_str(), i) || registry->ReadInt(name.c_str(), -1) != i)
            ++failures;
        if (i == 0 && !registry->WritePassword(("Password " + std::to_string(child)).c_str(), "secret"))
            ++failures;
        Object::Destruct(registry);
    }
    return failures;
}

bool WaitForChild(pid_t pid, std::chrono::seconds limit, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceBothSucceed)
{
    constexpr int kChildren = 2;
    constexpr int kRounds = 150;
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(WriteManyTimes(child, kRounds) == 0 ? 0 : 1);
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_TRUE(WaitForChild(pid, std::chrono::seconds(120), status)) << "child " << pid << " hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's write failed";
    }
    auto registry = Open();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->List().size(), static_cast<std::size_t>(kChildren * (kRounds + 1)));
    // Both children made the key at about the same time; they must agree on one.
    for (int child = 0; child < kChildren; ++child)
        EXPECT_EQ(registry->ReadPassword(("Password " + std::to_string(child)).c_str(), ""), "secret");
}

// Someone else's uid: the tests run as root, which may give files away.
constexpr uid_t kOtherUser = 65534;

// How a folder or file of the store is spoiled before the store is opened.
struct SpoiledPath {
    const char* what;
    const char* spoiled;  // relative to the config home; the path the refusal must name
    bool folder;          // a folder, else a file made with some content
    mode_t mode;
    bool foreign;         // given to kOtherUser
    bool link;            // a symbolic link to a private folder or file of the same kind
    const char* fix;      // part of the fix the refusal gives
    friend void PrintTo(const SpoiledPath& c, std::ostream* os) { *os << c.what; }
};

class RegistrySpoiledPathTest : public RegistryStoreTest, public ::testing::WithParamInterface<SpoiledPath> {
protected:
    // Makes the spoiled path with everything leading to it private.
    void Spoil(const fs::path& path)
    {
        const SpoiledPath& c = GetParam();
        fs::create_directories(path.parent_path());
        for (fs::path p = path.parent_path(); p != root_; p = p.parent_path())
            chmod(p.c_str(), 0700);
        const fs::path made = c.link ? root_ / "elsewhere" : path;
        if (c.folder)
            fs::create_directory(made);
        else
            WriteFile(made, std::string(32, 'k'));
        ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
        if (c.foreign && chown(made.c_str(), kOtherUser, kOtherUser) != 0)
            GTEST_SKIP() << "giving a file to another user needs root";
        if (c.link)
            fs::create_symlink(made, path);
    }
};

TEST_P(RegistrySpoiledPathTest, StoreIsRefusedNamingThePathAndTheFix)
{
    const SpoiledPath& c = GetParam();
    const fs::path spoiled = configHome_ / c.spoiled;
    Spoil(spoiled);
    if (IsSkipped())
        return;
    const std::string contentBefore = c.folder ? "" : ReadFile(spoiled);

    for (const ARegistry::Modus modus : {ARegistry::ReadWrite, ARegistry::ReadOnly}) {
        CapturingLog log;
        EXPECT_EQ(FaultOfOpening(modus, &log), StoreFault::NotPrivate) << "a spoiled " << c.what;
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_THAT(log.entries[0], ::testing::HasSubstr(spoiled.string() + " is not private to you"));
        EXPECT_THAT(log.entries[0], ::testing::HasSubstr(c.fix));
    }
    if (!c.folder) {
        EXPECT_EQ(ReadFile(spoiled), contentBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RegistrySpoiledPathTest,
    ::testing::Values(
        SpoiledPath{"folder open to all", "mailagent", true, 0777, false, false, "chmod go-w"},
        SpoiledPath{"foreign folder open to all", "mailagent", true, 0777, true, false, "rm -r"},
        SpoiledPath{"foreign private folder", "mailagent", true, 0700, true, false, "rm -r"},
        SpoiledPath{"folder writable by the group", "mailagent", true, 0770, false, false, "chmod go-w"},
        SpoiledPath{"folder that is a link", "mailagent", true, 0700, false, true, "replace it"},
        SpoiledPath{"foreign store file", "mailagent/settings.db", false, 0600, true, false, "rm --"},
        SpoiledPath{"store file writable by all", "mailagent/settings.db", false, 0666, false, false, "chmod go-w"},
        SpoiledPath{"store file that is a link", "mailagent/settings.db", false, 0600, false, true, "replace it"},
        SpoiledPath{"key readable by all", "mailagent/key", false, 0644, false, false, "set the password again"},
        SpoiledPath{"key readable by the group", "mailagent/key", false, 0640, false, false, "rm --"},
        SpoiledPath{"foreign key readable by all", "mailagent/key", false, 0644, true, false, "rm --"},
        SpoiledPath{"foreign private key", "mailagent/key", false, 0600, true, false, "set the password again"},
        SpoiledPath{"key that is a link", "mailagent/key", false, 0600, false, true, "replace it"}),
    [](const auto& info) {
        std::string name;
        for (const char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST_F(RegistryStoreTest, EveryFolderMadeBelowTheHomeIsChecked)
{
    unsetenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string home = savedHome != nullptr ? savedHome : "";
    setenv("HOME", root_.c_str(), 1);
    fs::create_directory(root_ / ".config");
    chmod((root_ / ".config").c_str(), 0777);
    CapturingLog log;
    EXPECT_EQ(FaultOfOpening(ARegistry::ReadWrite, &log), StoreFault::NotPrivate);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_THAT(log.entries[0], ::testing::HasSubstr((root_ / ".config").string() + " is not private to you"));
    EXPECT_FALSE(fs::exists(root_ / ".config/mailagent"));

    chmod((root_ / ".config").c_str(), 0755);
    EXPECT_TRUE(Open()) << "a folder others may read but not change is the user's own";
    if (savedHome != nullptr)
        setenv("HOME", home.c_str(), 1);
    else
        unsetenv("HOME");
}

// Something else where the store's folder or file belongs is no store and
// not a privacy matter: the user moves it aside.
TEST_F(RegistryStoreTest, SomethingInTheStoresPlaceIsUnusable)
{
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a folder as the store file", [&] { fs::create_directories(StoreFile()); }},
        {"a file as the store folder", [&] {
             fs::create_directories(configHome_);
             WriteFile(StoreDir(), "not a folder\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(configHome_);
        c.make();
        for (const ARegistry::Modus modus : {ARegistry::ReadWrite, ARegistry::ReadOnly}) {
            CapturingLog log;
            EXPECT_EQ(FaultOfOpening(modus, &log), StoreFault::Unusable);
            ASSERT_EQ(log.entries.size(), 1u);
            EXPECT_THAT(log.entries[0], ::testing::HasSubstr("move it aside"));
        }
    }
}

// Another connection holds the store past the wait: busy, whichever way it
// is opened, and the file stays as it was.
TEST_F(RegistryStoreTest, AStoreLockedPastTheWaitIsBusy)
{
    ASSERT_TRUE(Open());
    Open()->WriteInt("Server Port", 2525);
    const std::string before = ReadFile(StoreFile());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(StoreFile().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; SELECT count(*) FROM settings;", nullptr, nullptr, nullptr),
              SQLITE_OK);

    // Both at once, so the test waits the store's limit only once.
    CapturingLog writerLog;
    CapturingLog readerLog;
    StoreFault writer = StoreFault::None;
    StoreFault reader = StoreFault::None;
    std::thread writing([&] { writer = FaultOfOpening(ARegistry::ReadWrite, &writerLog); });
    std::thread reading([&] { reader = FaultOfOpening(ARegistry::ReadOnly, &readerLog); });
    writing.join();
    reading.join();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    EXPECT_EQ(writer, StoreFault::Busy);
    EXPECT_EQ(reader, StoreFault::Busy);
    for (const CapturingLog* log : {&writerLog, &readerLog}) {
        ASSERT_EQ(log->entries.size(), 1u);
        EXPECT_THAT(log->entries[0], ::testing::HasSubstr("locked by another program"));
    }
    EXPECT_EQ(ReadFile(StoreFile()), before);
    EXPECT_EQ(FaultOfOpening(ARegistry::ReadOnly), StoreFault::None) << "free again once the holder let go";
}

TEST_F(RegistryStoreTest, StoreFileOthersMayReadIsKept)
{
    ASSERT_TRUE(Open());
    ASSERT_EQ(chmod(StoreFile().c_str(), 0644), 0);
    EXPECT_TRUE(Open()) << "only the key must be unreadable to others";
}

TEST_F(RegistryStoreTest, KeyLoosenedAfterOpeningSealsNothing)
{
    auto registry = Open();
    ASSERT_TRUE(registry);
    ASSERT_TRUE(registry->WritePassword("Password", "first"));
    ASSERT_EQ(chmod((StoreDir() / "key").c_str(), 0644), 0);
    EXPECT_FALSE(registry->WritePassword("Password", "second")) << "a password was sealed with a key others may read";
    EXPECT_EQ(registry->ReadPassword("Password", "default"), "default");
}

}  // namespace
