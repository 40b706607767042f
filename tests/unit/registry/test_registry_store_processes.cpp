// Two processes at the store at once, and what a lock does to a reader.
#include "RegistryStoreSupport.h"

namespace {

using namespace registry_test;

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
