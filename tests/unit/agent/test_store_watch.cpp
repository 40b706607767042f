// The store watch: armed late, it never makes a kernel watch for a holder
// that ends first (whose exit would wait out the kernel's grace period);
// armed, it tells once for what came before and then after each touch of
// the lock file, and nothing for other files. A touch is two events (the
// time set, the file closed), told once or twice as they are read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "StoreWatch.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;

constexpr auto kNeverInThisTest = std::chrono::hours(1);
constexpr auto kLimit = std::chrono::seconds(10);
// A change that would be told is told within this; for the negative checks.
constexpr auto kQuiet = std::chrono::milliseconds(300);

int InotifyInstances()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string() == "anon_inode:inotify")
            ++count;
    }
    return count;
}

class StoreWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/store-watch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::ofstream(LockPath()) << "";
    }
    void TearDown() override
    {
        watch_.Stop();
        std::filesystem::remove_all(folder_);
    }
    std::string StorePath() const { return folder_ + "/queue.db"; }
    std::string LockPath() const { return StorePath() + ".lock"; }
    void Touch(const std::string& path) const
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(futimens(fd, nullptr), 0);
        close(fd);
    }
    bool StartCounting(std::chrono::milliseconds armAfter)
    {
        return watch_.Start(StorePath(), [this] { ++notices_; }, armAfter);
    }

    std::string folder_;
    StoreWatch watch_;
    std::atomic<int> notices_{0};
};

TEST_F(StoreWatchTest, AWatchStoppedBeforeItsArmingNeverMadeAKernelWatch)
{
    const int before = InotifyInstances();
    ASSERT_TRUE(StartCounting(kNeverInThisTest));
    Touch(LockPath());
    std::uint64_t seen = 0;
    watch_.WaitForChange(kQuiet, seen);
    EXPECT_EQ(seen, 0u);
    EXPECT_FALSE(watch_.Armed());
    EXPECT_EQ(InotifyInstances(), before);
    watch_.Stop();  // returns at once; a hang here ends the test by its time limit
    EXPECT_EQ(notices_.load(), 0);
}

TEST_F(StoreWatchTest, ArmedLateItTellsOnceForWhatCameBeforeThenEachTouchOfTheLockFile)
{
    ASSERT_TRUE(StartCounting(50ms));
    Touch(LockPath());  // before arming: covered by the one notice at arming
    std::uint64_t seen = 0;
    watch_.WaitForChange(kLimit, seen);
    EXPECT_EQ(seen, 1u);
    EXPECT_TRUE(watch_.Armed());

    Touch(folder_ + "/queue.db-wal");
    watch_.WaitForChange(kQuiet, seen);
    EXPECT_EQ(seen, 1u) << "another file of the folder is not the lock file";

    Touch(LockPath());
    watch_.WaitForChange(kLimit, seen);
    EXPECT_GE(seen, 2u);
    watch_.Stop();
    EXPECT_GE(notices_.load(), static_cast<int>(seen)) << "each change told is noticed";
}

// Whoever looks for the holder takes a shared lock on the lock file for a
// moment; a holder whose try fell into that moment tries again at its close.
TEST_F(StoreWatchTest, AReaderOfTheLockFileIsToldWhenItCloses)
{
    ASSERT_TRUE(StartCounting(0ms));
    std::uint64_t seen = 0;
    watch_.WaitForChange(kLimit, seen);
    ASSERT_EQ(seen, 1u);
    const int reader = open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    close(reader);
    watch_.WaitForChange(kLimit, seen);
    EXPECT_EQ(seen, 2u);
}

// A holder that finds the lock held needs the watch now: another start
// brings the arming forward.
TEST_F(StoreWatchTest, AStartWithoutDelayArmsAWatchThatWasToArmLate)
{
    ASSERT_TRUE(StartCounting(kNeverInThisTest));
    ASSERT_TRUE(StartCounting(0ms));
    std::uint64_t seen = 0;
    watch_.WaitForChange(kLimit, seen);
    ASSERT_EQ(seen, 1u);
    Touch(LockPath());
    watch_.WaitForChange(kLimit, seen);
    EXPECT_GE(seen, 2u);
}

// The host waits for what another process does: the watch is armed then.
TEST_F(StoreWatchTest, ArmNowArmsAStartedWatchAndNoOther)
{
    watch_.ArmNow();
    EXPECT_FALSE(watch_.Armed()) << "none was started";
    EXPECT_EQ(InotifyInstances(), 0);
    ASSERT_TRUE(StartCounting(kNeverInThisTest));
    watch_.ArmNow();
    std::uint64_t seen = 0;
    watch_.WaitForChange(kLimit, seen);
    EXPECT_EQ(seen, 1u);
    EXPECT_TRUE(watch_.Armed());
}

// The agent hands the queue back and may take it again later.
TEST_F(StoreWatchTest, AStoppedWatchStartsAgain)
{
    ASSERT_TRUE(StartCounting(0ms));
    std::uint64_t seen = 0;
    watch_.WaitForChange(kLimit, seen);
    ASSERT_TRUE(watch_.Armed());
    const int armed = InotifyInstances();
    watch_.Stop();
    EXPECT_FALSE(watch_.Armed());
    EXPECT_EQ(InotifyInstances(), armed - 1);

    ASSERT_TRUE(StartCounting(0ms));
    watch_.WaitForChange(kLimit, seen);
    ASSERT_EQ(seen, 2u) << "told at the new arming";
    Touch(LockPath());
    watch_.WaitForChange(kLimit, seen);
    EXPECT_GE(seen, 3u);
    watch_.Stop();
    EXPECT_GE(notices_.load(), static_cast<int>(seen));
}

}  // namespace
}  // namespace mailagent
