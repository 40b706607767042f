// Local mailbox delivery as mail readers see it: Python's mailbox module and
// neomutt read the entries, lines that look like "From " stay in their
// message, both locks are honoured with a time limit and gone after, and a
// mailbox that is a link, not a file or another user's is refused. A write
// that fails leaves the mailbox as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "DeliveryReport.h"
#include "LocalMailbox.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A fixed time handed to each delivery, so the "From " lines end in 2026 on whatever day the tests
// run.
constexpr std::int64_t kNow = 1798700000;
// The first value is how long a delivery waits for a lock, short so that the timeout tests end
// quickly. The 300 s lie between the fresh dotlock that is respected and the one aged 600 s that
// is removed.
const MailboxLockLimits kShortWait{300ms, 300s, 20ms};

// Goes by the effective user, the one that will own files made here. An account without a passwd
// entry gives an empty name, which SetUp turns into a failure.
std::string CurrentUser()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry == nullptr ? std::string() : entry->pw_name;
}

// Reads in binary, so a stray CR would be seen. A file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns the wait status from pclose, which is 0 only after a clean exit, or -1 when the pipe
// could not be opened. The path is put between single quotes for the shell, so it must not hold
// one itself.
std::pair<int, std::string> RunPython(const std::string& script, const std::string& path)
{
    const std::string command = "/usr/bin/python3 " MAILAGENT_FIXTURES_DIR "/" + script + " '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string out;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    return {::pclose(pipe), out};
}

json MailboxRead(const std::string& path)
{
    const auto [status, out] = RunPython("mbox_check.py", path);
    EXPECT_EQ(status, 0) << out;
    // With exceptions turned off, output that is not JSON gives a discarded value and no throw,
    // and the checks of the calling test then report it.
    return json::parse(out, nullptr, false);
}

// Builds a real delivery report, so the mailbox tests store a multipart message. The subject also
// goes into the message id, so callers pass a single plain word.
std::string Notice(const std::string& subject, const std::string& body)
{
    DeliveryReportInput input;
    input.reportingMta = "box.example.org";
    input.noticeFrom = "Mail Delivery System <MAILER-DAEMON@box.example.org>";
    input.noticeTo = "root";
    input.arrivalDate = kNow - 60;
    input.now = kNow;
    input.messageId = "<n." + subject + "@box.example.org>";
    input.originalSubject = subject;
    RecipientReport bob;
    bob.address = "bob@example.com";
    bob.diagnostic = "550 5.1.1 unknown user";
    bob.remoteMta = "mx.example.com";
    input.recipients.push_back(bob);
    // The original message has CR LF line ends, which the delivery must turn into LF; its body is
    // where the tests place their "From " lines.
    input.originalMessage = "From: root\r\nTo: bob@example.com\r\nSubject: " + subject + "\r\n\r\n" + body;
    return ComposeDeliveryReport(input);
}

// Points deliveries at a temporary folder instead of the system's spool. In it a user's mailbox is
// a file with the user's name, and its dotlock is the same path with ".lock" added.
class LocalMailboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        user_ = CurrentUser();
        ASSERT_FALSE(user_.empty());
        place_.folder = folder_.Path().string();
        mbox_ = place_.folder + "/" + user_;
    }

    MailboxDelivery Deliver(const std::string& message, const MailboxLockLimits& limits = kShortWait)
    {
        return DeliverToMailbox(user_, message, kNow, place_, limits);
    }

    test::TemporaryDirectory folder_{"mailbox"};
    MailboxPlace place_;
    std::string user_;
    std::string mbox_;
};

TEST_F(LocalMailboxTest, TwoNoticesReadBackWithTheirFromLinesQuoted)
{
    // A line starting with "From " gets one ">" in front, and a line already starting with ">From
    // " gets another, so a reader can undo the quoting without confusing the two.
    const std::string body = "From here on the backup is gone.\r\n>From a quote\r\nplain\r\n";
    ASSERT_EQ(Deliver(Notice("first", body)).result, MailboxResult::Delivered);
    // This body has no final line end; the raw check below still wants the blank line that closes
    // an entry.
    const MailboxDelivery second = Deliver(Notice("second", "no trailing line end"));
    ASSERT_EQ(second.result, MailboxResult::Delivered) << second.reason;
    EXPECT_NE(second.reason.find(mbox_), std::string::npos);

    const std::string raw = ReadFile(mbox_);
    EXPECT_EQ(raw.find('\r'), std::string::npos) << "LF line ends only";
    EXPECT_NE(raw.find("\n>From here on the backup is gone.\n>>From a quote\nplain\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\n\n"));

    const json read = MailboxRead(mbox_);
    // A "From " line left unquoted would be read as the start of a further message, so a count of
    // 2 also proves the quoting.
    ASSERT_EQ(read["messages"].size(), 2U) << raw;
    for (const json& message : read["messages"]) {
        // Only the start is tested here: "MAILER-DAEMON " is 14 characters long, and whatever
        // follows it is put back from the line itself.
        EXPECT_EQ(message["from_line"], "MAILER-DAEMON " + std::string(message["from_line"]).substr(14));
        EXPECT_TRUE(std::string(message["from_line"]).ends_with(" 2026")) << message["from_line"];
        EXPECT_EQ(message["defects"], json::array());
        EXPECT_EQ(message["types"][0], "multipart/report");
    }
    EXPECT_EQ(read["messages"][0]["subject"], "Delivery failed: first");
    EXPECT_EQ(read["messages"][1]["subject"], "Delivery failed: second");

    struct stat status {};
    ASSERT_EQ(::stat(mbox_.c_str(), &status), 0);
    // The mailbox did not exist before, so these are the mode and the owner the delivery gave it.
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_FALSE(fs::exists(mbox_ + ".lock"));
}

TEST_F(LocalMailboxTest, NeomuttCountsTheEntries)
{
    // A missing neomutt fails the test and does not skip it.
    ASSERT_EQ(::access("/usr/bin/neomutt", X_OK), 0) << "neomutt is installed by scripts/install-deps";
    // The body starts with "From me", so an unquoted line would make neomutt count 3.
    ASSERT_EQ(Deliver(Notice("one", "From me\r\n")).result, MailboxResult::Delivered);
    ASSERT_EQ(Deliver(Notice("two", "text\r\n")).result, MailboxResult::Delivered);
    const auto [status, out] = RunPython("neomutt_count.py", mbox_);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "2\n");
}

TEST_F(LocalMailboxTest, AnEntryStartsOnItsOwnLineAfterAnUnendedMailbox)
{
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before the delivery opens it. The last line is left open on purpose: a "From " line appended
    // straight to it would not start a new entry.
    std::ofstream(mbox_) << "From someone Thu Dec 31 07:00:00 2026\nSubject: old\n\nno line end";
    ::chmod(mbox_.c_str(), 0600);
    ASSERT_EQ(Deliver("Subject: new\r\n\r\nhello\r\n").result, MailboxResult::Delivered);
    const json read = MailboxRead(mbox_);
    ASSERT_EQ(read["messages"].size(), 2U) << ReadFile(mbox_);
    EXPECT_EQ(read["messages"][1]["subject"], "new");
}

TEST_F(LocalMailboxTest, AHeldDotlockMakesDeliveryWaitThenTimeOut)
{
    // The file's existence is the lock; no process needs to hold it.
    std::ofstream(mbox_ + ".lock") << "12345\n";
    const auto start = std::chrono::steady_clock::now();
    const MailboxDelivery held = Deliver("Subject: x\r\n\r\nx\r\n");
    EXPECT_EQ(held.result, MailboxResult::LockTimeout) << held.reason;
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShortWait.wait);
    EXPECT_FALSE(fs::exists(mbox_)) << "nothing written";
    EXPECT_TRUE(fs::exists(mbox_ + ".lock")) << "another's lock stays";

    // Released while delivery waits: it goes in then.
    std::thread release([&] {
        // The lock goes after 100 ms, well inside the 5 s this delivery may wait, so the delivery
        // has to look again and not give up at the first try.
        std::this_thread::sleep_for(100ms);
        fs::remove(mbox_ + ".lock");
    });
    const MailboxDelivery waited = Deliver("Subject: x\r\n\r\nx\r\n", {5s, 300s, 20ms});
    release.join();
    EXPECT_EQ(waited.result, MailboxResult::Delivered) << waited.reason;
}

TEST_F(LocalMailboxTest, AStaleDotlockIsRemoved)
{
    std::ofstream(mbox_ + ".lock") << "12345\n";
    // utimes takes the access time first and the modification time second. The latter is set 600 s
    // before the system's clock, not before kNow, which puts the lock past the 300 s of
    // kShortWait.
    const timeval old[2] = {{kNow - 3600, 0}, {std::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimes((mbox_ + ".lock").c_str(), old), 0);
    const MailboxDelivery delivery = Deliver("Subject: x\r\n\r\nx\r\n");
    EXPECT_EQ(delivery.result, MailboxResult::Delivered) << delivery.reason;
    EXPECT_FALSE(fs::exists(mbox_ + ".lock"));
}

TEST_F(LocalMailboxTest, AnFcntlLockOfAnotherProcessTimesOut)
{
    std::ofstream(mbox_) << "";
    ::chmod(mbox_.c_str(), 0600);
    // Two pipes keep the processes in step: the child reports on the first that it holds the lock,
    // and the parent tells it on the second to let go.
    int locked[2];
    int release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    // fcntl locks belong to a process, and a process never conflicts with its own, so the lock has
    // to be held by a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(mbox_.c_str(), O_RDWR);
        // Zeroed start, length and whence make the lock cover the whole file, however long it
        // grows.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        const bool ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
        const char answer = ok ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(locked[1], &answer, 1);
        char ignored;
        // Blocks with the lock held until the parent writes; the lock ends with the process.
        n = ::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    char answer = 0;
    // Without waiting for this byte the delivery could run before the child has its lock, and
    // succeed.
    ASSERT_EQ(::read(locked[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    const MailboxDelivery delivery = Deliver("Subject: x\r\n\r\nx\r\n");
    // The child must be released before waitpid, which would otherwise wait for a process that is
    // itself waiting.
    [[maybe_unused]] const ssize_t n = ::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(delivery.result, MailboxResult::LockTimeout) << delivery.reason;
    EXPECT_EQ(fs::file_size(mbox_), 0U);
    EXPECT_FALSE(fs::exists(mbox_ + ".lock")) << "the dotlock taken first is let go";
}

TEST_F(LocalMailboxTest, RefusesWhatIsNotTheUsersOwnFile)
{
    // The two link cases lead to this file, and its contents are compared at the end to show that
    // nothing was written through a link.
    const std::string target = place_.folder + "/target";
    std::ofstream(target) << "keep\n";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Each case puts something at the mailbox path that a plain open for writing might follow,
    // share or block on.
    const std::vector<Case> cases = {
        {"symbolic link", [&] { fs::create_symlink(target, mbox_); }},
        {"hard link", [&] { fs::create_hard_link(target, mbox_); }},
        {"directory", [&] { fs::create_directory(mbox_); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(mbox_.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        c.make();
        const MailboxDelivery delivery = Deliver("Subject: x\r\n\r\nx\r\n");
        EXPECT_EQ(delivery.result, MailboxResult::NoPermission) << c.name << ": " << delivery.reason;
        EXPECT_NE(delivery.reason.find(mbox_), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(mbox_ + ".lock")) << c.name;
        // Clears the path for the next case. Removing a link takes away only that name, so the
        // target stays for the final check.
        fs::remove(mbox_);
    }
    EXPECT_EQ(ReadFile(target), "keep\n");

    // Giving a file to another user takes root, so this part runs only then.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        std::ofstream(mbox_) << "";
        ASSERT_EQ(::chown(mbox_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        const MailboxDelivery delivery = Deliver("Subject: x\r\n\r\nx\r\n");
        EXPECT_EQ(delivery.result, MailboxResult::NoPermission) << delivery.reason;
        EXPECT_EQ(fs::file_size(mbox_), 0U);
    }
}

TEST_F(LocalMailboxTest, UnknownAndUnsafeUsers)
{
    // Apart from the unknown account, these names are empty, start with a dot, or hold a slash, a
    // space or a line end. They are passed straight to DeliverToMailbox, since Deliver uses the
    // current user.
    for (const char* user : {"no-such-user-n26", "../etc/passwd", "", ".hidden", "a b", "x\ny"}) {
        const MailboxDelivery delivery = DeliverToMailbox(user, "Subject: x\r\n\r\nx\r\n", kNow, place_, kShortWait);
        EXPECT_EQ(delivery.result, MailboxResult::NoSuchUser) << user;
    }
    // Neither a mailbox nor a leftover lock may appear for a name that was refused.
    EXPECT_TRUE(fs::is_empty(folder_.Path()));
}

TEST_F(LocalMailboxTest, MailVariableNamesOnlyTheCurrentUsersMailbox)
{
    // An absolute path in mailVariable takes the place of the folder for the current user; the
    // relative one tried next is ignored, and the mail goes to the folder as usual.
    place_.mailVariable = place_.folder + "/elsewhere";
    ASSERT_EQ(Deliver("Subject: here\r\n\r\nx\r\n").result, MailboxResult::Delivered);
    EXPECT_TRUE(fs::exists(place_.mailVariable));
    EXPECT_FALSE(fs::exists(mbox_));

    place_.mailVariable = "relative/path";
    ASSERT_EQ(Deliver("Subject: there\r\n\r\nx\r\n").result, MailboxResult::Delivered);
    EXPECT_TRUE(fs::exists(mbox_));

    if (::geteuid() == 0) {
        // Another user's mail goes to the spool, made theirs.
        place_.mailVariable = place_.folder + "/elsewhere";
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // The variable is set here too, yet the mail must land in the folder under the name
        // nobody.
        ASSERT_EQ(DeliverToMailbox("nobody", "Subject: n\r\n\r\nx\r\n", kNow, place_, kShortWait).result,
                  MailboxResult::Delivered);
        struct stat status {};
        ASSERT_EQ(::stat((place_.folder + "/nobody").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, nobody->pw_uid);
    }
}

TEST_F(LocalMailboxTest, AFailedWriteLeavesTheMailboxAsItWas)
{
    const std::string before = "From someone Thu Dec 31 07:00:00 2026\nSubject: old\n\nold text\n\n";
    std::ofstream(mbox_) << before;
    ::chmod(mbox_.c_str(), 0600);
    // A file size limit a little above the mailbox's: the append fails part way.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error the delivery can handle.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The mailbox holds 62 octets, so the limit is 162. An entry of more than 10000 can get up to
    // 100 octets in before the write fails, and those have to be taken away again.
    small.rlim_cur = before.size() + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const MailboxDelivery delivery = Deliver("Subject: big\r\n\r\n" + std::string(10000, 'b') + "\r\n");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal handling belong to the whole process, so both are put back before any check
    // that might end the test.
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(delivery.result, MailboxResult::WriteFailed) << delivery.reason;
    EXPECT_NE(delivery.reason.find("cut back"), std::string::npos) << delivery.reason;
    EXPECT_EQ(ReadFile(mbox_), before);
    EXPECT_FALSE(fs::exists(mbox_ + ".lock"));
}

// A user outside the mail group: the spool folder takes no dotlock of theirs,
// so their own mailbox is written under the fcntl lock alone, and a missing
// one cannot be made.
TEST_F(LocalMailboxTest, AUserWhoMayNotLockTheFolderStillGetsTheirMail)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Others may enter and read the folder but not create files in it, so nobody can make neither
    // a dotlock nor a mailbox there.
    ASSERT_EQ(::chmod(place_.folder.c_str(), 0755), 0);
    const std::string mbox = place_.folder + "/nobody";
    const auto deliverAsNobody = [&] {
        // Giving up root cannot be undone, so it happens in a child, which passes the result back
        // as its exit status.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, because after setuid the process may no longer change it.
            // Status 100 marks a failure to switch user, as opposed to a delivery result.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
            const MailboxDelivery delivery =
                DeliverToMailbox("nobody", "Subject: n\r\n\r\nx\r\n", kNow, place_, kShortWait);
            ::_exit(static_cast<int>(delivery.result));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal has no exit status; -1 then matches none of the expected
        // results.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(deliverAsNobody(), static_cast<int>(MailboxResult::NoPermission)) << "no mailbox to write";
    EXPECT_FALSE(fs::exists(mbox));

    // Root makes the empty mailbox and gives it to nobody, so the next delivery only has to write
    // to a file that is already there.
    std::ofstream(mbox) << "";
    ASSERT_EQ(::chown(mbox.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(mbox.c_str(), 0600), 0);
    EXPECT_EQ(deliverAsNobody(), static_cast<int>(MailboxResult::Delivered));
    EXPECT_EQ(MailboxRead(mbox)["messages"].size(), 1U);
    EXPECT_FALSE(fs::exists(mbox + ".lock"));
}

TEST(LocalSender, NoDomainLocalhostOrThisHostsOwnName)
{
    // The names differ in case from the addresses below, and some addresses end with a dot:
    // neither may matter. The whole domain has to match, so "box.example.org.evil" is not local,
    // and in "a@b@localhost" the last @ sets off the domain.
    const std::vector<std::string> own = {"box", "Box.Example.org"};
    const std::vector<std::pair<std::string, bool>> cases = {
        {"root", true},
        {"root@localhost", true},
        {"cron@LOCALHOST.", true},
        {"root@localhost.localdomain", true},
        {"root@box", true},
        {"root@box.example.ORG.", true},
        {"root@box.example.org.evil", false},
        {"root@example.org", false},
        {"root@", false},
        {"@localhost", false},
        {"", false},
        {"a@b@localhost", true},
    };
    for (const auto& [address, local] : cases) EXPECT_EQ(IsLocalSender(address, own), local) << address;
    // With no own names given, the bare host name "box" is as foreign as any other domain.
    EXPECT_FALSE(IsLocalSender("root@box", {}));
    EXPECT_EQ(LocalUserOf("root"), "root");
    EXPECT_EQ(LocalUserOf("cron@localhost"), "cron");
}

}  // namespace
}  // namespace mailagent
