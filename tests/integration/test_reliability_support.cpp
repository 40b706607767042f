/*
 * Starts the programs the integration tests need, Python fault servers and mailhost itself, as
 * child processes and collects what they leave behind. A child's input and output are files in a
 * scratch directory, so it cannot block on a full pipe and its output can be read while it runs.
 * The servers' constructors come back only once the script has printed its port. MailHost keeps
 * store and log in one directory, so a setting written by one run is there for the next. Limits
 * are kept by polling; a child that outlasts its limit is killed together with its process group.
 */
#include "test_reliability_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mailagent::reliability {

// A close or a reset ends the attempt with the step's text and its cause; a
// stall runs into the step's time limit; noise is a malformed reply. A 5yz
// to MAIL FROM, to every RCPT TO, to DATA or to the end of data is final.
const std::vector<StepFault> kStepFaults = {
    {"CloseBeforeGreeting", R"([{"fault":"close","at":"greeting"}])", FaultEnd::Retried,
     "unreachable (no greeting: connection closed by the server", 1, false},
    {"CloseAfterEhlo", R"([{"fault":"close","at":"ehlo"}])", FaultEnd::Retried,
     "554 Transaction failed: EHLO receipt (connection closed by the server", 1, false},
    {"CloseAfterMailFrom", R"([{"fault":"close","at":"mail"}])", FaultEnd::Retried,
     "554 MAIL FROM receipt error (connection closed by the server", 1, false},
    {"CloseAfterData", R"([{"fault":"close","at":"data"}])", FaultEnd::Retried,
     "554 DATA, server response error (connection closed by the server", 1, false},
    {"CloseAfterEndOfData", R"([{"fault":"close","at":"eod"}])", FaultEnd::Retried,
     "554 DATA, server response error (actual send) (connection closed by the server", 1, false},
    {"RefusingGreeting", R"([{"fault":"code","at":"greeting","code":554}])", FaultEnd::Retried,
     "got response: 554 Fault injected at greeting", 1, false},
    {"TransientMailFrom", R"([{"fault":"code","at":"mail","code":421}])", FaultEnd::Retried,
     "got response: 421 Fault injected at mail", 1, false},
    {"PermanentMailFrom", R"([{"fault":"code","at":"mail","code":550}])", FaultEnd::Refused,
     "got response: 550 Fault injected at mail", 0, false},
    {"TransientRecipient", R"([{"fault":"code","at":"rcpt","code":450}])", FaultEnd::Retried,
     "got response: 450 Fault injected at rcpt", 1, false},
    {"RefusedRecipient", R"([{"fault":"code","at":"rcpt","code":550}])", FaultEnd::Refused,
     "got response: 550 Fault injected at rcpt", 0, false},
    {"TransientData", R"([{"fault":"code","at":"data","code":451}])", FaultEnd::Retried,
     "got response: 451 Fault injected at data", 1, false},
    {"RefusedData", R"([{"fault":"code","at":"data","code":554}])", FaultEnd::Refused,
     "got response: 554 Fault injected at data", 0, false},
    {"TransientEndOfData", R"([{"fault":"code","at":"eod","code":452}])", FaultEnd::Retried,
     "got response: 452 Fault injected at eod", 1, false},
    {"PermanentEndOfData", R"([{"fault":"code","at":"eod","code":554}])", FaultEnd::Refused,
     "got response: 554 Fault injected at eod", 0, false},
    {"GarbageForMailFrom", R"([{"fault":"garbage","at":"mail"}])", FaultEnd::Retried,
     "554 MAIL FROM receipt error (malformed reply \"?!", 1, false},
    {"GarbageForData", R"([{"fault":"garbage","at":"data"}])", FaultEnd::Retried,
     "554 DATA, server response error (malformed reply \"?!", 1, false},
    {"HugeMailFromRefusal", R"([{"fault":"huge","at":"mail","size":65536,"code":451}])",
     FaultEnd::Retried, "got response: 451", 1, false},
    {"ReplyOfEndOfDataLost", R"([{"fault":"drop_250"}])", FaultEnd::Retried,
     "554 DATA, server response error (actual send) (connection closed by the server", 2, false},
    {"StallAfterTenBytes", R"([{"fault":"stall_after","bytes":10,"seconds":3}])", FaultEnd::Retried,
     "unreachable (no greeting: timed out)", 1, true},
    {"StallBeforeGreeting", R"([{"fault":"stall","at":"greeting","seconds":30}])", FaultEnd::Retried,
     "unreachable (no greeting: timed out)",
     1, true},
    {"StallForMailFromReply", R"([{"fault":"stall","at":"mail","seconds":30}])", FaultEnd::Retried,
     "554 MAIL FROM receipt error (timed out while sending MAIL FROM)", 1, true},
    {"StallForEndOfDataReply", R"([{"fault":"stall","at":"eod","seconds":30}])", FaultEnd::Retried,
     "554 DATA, server response error (actual send) (timed out while sending end of data", 1, true},
    {"EhloRefusedHeloAccepted", R"([{"fault":"code","at":"ehlo","code":502}])", FaultEnd::Delivered,
     "", 1, false},
    {"CloseInsteadOfQuitReply", R"([{"fault":"close","at":"quit"}])", FaultEnd::Delivered, "", 1,
     false},
    {"GreetingInOneBytePackets", R"([{"fault":"split","at":"greeting"}])", FaultEnd::Delivered, "",
     1, false},
    {"EhloReplyInOneBytePackets", R"([{"fault":"split","at":"ehlo"}])", FaultEnd::Delivered, "", 1,
     false},
    {"EndOfDataReplyInOneBytePackets", R"([{"fault":"split","at":"eod"}])", FaultEnd::Delivered,
     "", 1, false},
    {"SlowServer", R"([{"fault":"slow","delay_ms":10}])", FaultEnd::Delivered, "", 1, false},
};
namespace {

// Python starts in well under a second; ten leave room for a loaded machine.
constexpr auto kPeerStartLimit = 10s;
// Both WaitUntil and ChildProcess::Wait sleep this long between looks, so either can overrun its
// limit by about one interval.
constexpr auto kPollInterval = 20ms;

// Builds the null-terminated array execve expects. The pointers lead into the strings' own
// buffers, so `texts` must outlive the result and stay unchanged.
std::vector<char*> PointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Entries in `extra` replace inherited ones of the same name. The inherited entry is dropped
// rather than followed by a second one, since with duplicates it would be up to the child which
// value counts.
std::vector<std::string> MergedEnvironment(const Environment& extra)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // For an entry without '=', find gives npos and the whole text is taken as the name.
        auto name = text.substr(0, text.find('='));
        if (extra.count(name) == 0)
            merged.push_back(text);
    }
    for (const auto& [name, value] : extra)
        merged.push_back(name + "=" + value);
    return merged;
}

// Waits for the line "READY <port>" on the child's standard output and returns the port; throws
// with the child's standard error if the line does not come in time.
std::uint16_t ReadyPort(ChildProcess& process, const std::string& what)
{
    std::uint16_t port = 0;
    bool ready = WaitUntil(
        [&] {
            auto out = process.Output();
            auto at = out.find("READY ");
            // The line must be complete: a read that caught only "READY 25" of "READY 2525\n"
            // would otherwise yield port 25.
            if (at == std::string::npos || out.find('\n', at) == std::string::npos)
                return false;
            // 6 is the length of "READY "; stoi stops at the line end, so later output does no
            // harm.
            port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 6)));
            return true;
        },
        kPeerStartLimit);
    if (!ready) {
        // Ending the child first collects its standard error, which usually holds the reason for
        // the message below.
        auto result = process.Stop(1s);
        throw std::runtime_error(what + " did not start: " + result.err);
    }
    return port;
}

}  // namespace

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be created at the file
    // system's root.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/mailagent-reliability-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards `pattern` is the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The overloads taking an error_code do not throw; an exception leaving a destructor would end
    // the whole test program.
    std::error_code ignored;
    // A test may have taken permissions away; give them back so removal works.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// execve does not search PATH, so argv[0] has to be a path. The scratch directory must outlast
// this object, as the output files are read from it again later.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                           const TempDir& scratch, const std::string& stdinText)
{
    // Several children may share one scratch directory; the running number keeps their files
    // apart.
    static std::atomic<int> sequence{0};
    auto stem = scratch / ("child-" + std::to_string(getpid()) + "-" + std::to_string(++sequence));
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    auto inPath = stem + ".in";
    WriteFile(inPath, stdinText);

    // Everything that allocates memory happens before the fork. The copies are needed because
    // execve takes pointers to non-const characters.
    auto args = argv;
    auto env = MergedEnvironment(environment);
    auto argPointers = PointersTo(args);
    auto envPointers = PointersTo(env);
    // Close-on-exec keeps these descriptors out of other children. The duplicates made by dup2
    // below do not carry the flag, so standard input and output survive the exec.
    int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0)
        throw std::runtime_error("cannot open the child's files in " + scratch.Path().string());

    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A process group of its own, numbered like the child, lets Wait kill the child's
        // descendants too.
        setpgid(0, 0);
        execve(argPointers[0], argPointers.data(), envPointers.data());
        // Reached only if execve failed; 127 is the shell's code for a command not found. _exit
        // skips the exit handlers and stream buffers copied from the test program.
        _exit(127);
    }
    close(in);
    close(out);
    close(err);
    if (pid_ < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0)
        Stop(3s);
}

// WNOWAIT leaves an ended child unreaped, so that Wait can still fetch its status. With WNOHANG,
// si_pid stays 0 while the child runs.
bool ChildProcess::Running()
{
    if (pid_ <= 0)
        return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Expects a child already reaped, with the status from waitpid. Either exitCode or signal is
// filled in, depending on how the child ended.
ProcessResult ChildProcess::Collect(int status, bool timedOut)
{
    ProcessResult result;
    result.timedOut = timedOut;
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = ReadFile(outPath_);
    result.err = ReadFile(errPath_);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    // The system may now give the number to another process. With -1, later calls of Wait, Stop
    // and the destructor send no signal to it.
    pid_ = -1;
    return result;
}

// Returns the result once the child ends, or kills it at the limit and sets timedOut. Once a
// result was collected, further calls return an empty one.
ProcessResult ChildProcess::Wait(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return {};
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            return Collect(status, false);
        std::this_thread::sleep_for(kPollInterval);
    }
    // The group goes first. The child sets up its group itself and may not have got that far, so
    // it is also killed by its own number.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    // This may block: SIGKILL cannot be caught, and without the wait the child would remain a
    // zombie.
    waitpid(pid_, &status, 0);
    return Collect(status, true);
}

// SIGTERM goes to the child alone; only if it outlasts the grace period does Wait kill the whole
// group, and the result then says timedOut. A child that has already ended but was not collected
// still yields its own status.
ProcessResult ChildProcess::Stop(std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return {};
    kill(pid_, SIGTERM);
    auto result = Wait(grace);
    return result;
}

std::string ChildProcess::Output() const { return ReadFile(outPath_); }

// `process` is destroyed before `scratch`, and Wait has by then read the output into the result,
// so nothing refers to the removed directory.
ProcessResult RunProgram(const std::vector<std::string>& argv, const Environment& environment,
                         std::chrono::milliseconds limit, const std::string& stdinText)
{
    TempDir scratch;
    ChildProcess process(argv, environment, scratch, stdinText);
    return process.Wait(limit);
}

// The condition is tested before the clock, so it is tried at least once even with a limit of
// zero, and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// A file that is missing or cannot be opened reads as empty, so callers can poll for files that do
// not exist yet.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing here brings out write errors that the destructor would swallow; a failed open shows
    // up here as well.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

FaultSmtpServer::FaultSmtpServer(const std::string& planJson, const std::string& host)
{
    WriteFile(dir_ / "plan.json", planJson);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, FixturePath("fault_smtp_server.py"), "--plan",
                                 dir_ / "plan.json", "--record", dir_ / "kept", "--lifetime",
                                 "900", "--host", host},
        Environment{}, dir_);
    port_ = ReadyPort(*process_, "fault_smtp_server.py");
}

// Messages are numbered from 1 without gaps: 000001.json holds the envelope and 000001.eml the
// data. The first missing envelope ends the list.
std::vector<KeptMessage> FaultSmtpServer::Messages() const
{
    std::vector<KeptMessage> messages;
    for (std::size_t number = 1;; ++number) {
        char stem[16];
        std::snprintf(stem, sizeof stem, "%06zu", number);
        auto envelope = dir_ / ("kept/" + std::string(stem) + ".json");
        if (!std::filesystem::exists(envelope))
            break;
        messages.push_back({ReadFile(envelope), ReadFile(dir_ / ("kept/" + std::string(stem) + ".eml"))});
    }
    return messages;
}

std::size_t FaultSmtpServer::MessageCount() const { return Messages().size(); }

// Counts the conn-*.bin files. While the directory does not exist the loop has no entries and the
// count is 0.
std::size_t FaultSmtpServer::FinishedConnections() const
{
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() / "kept", ignored)) {
        auto name = entry.path().filename().string();
        if (name.rfind("conn-", 0) == 0 && entry.path().extension() == ".bin")
            ++count;
    }
    return count;
}

// `number` is the one in the file name, and the tests ask for the first connection as 0, whereas
// messages count from 1. An unknown number gives an empty text.
std::string FaultSmtpServer::Transcript(std::size_t number) const
{
    char name[32];
    std::snprintf(name, sizeof name, "kept/conn-%06zu.bin", number);
    return ReadFile(dir_ / name);
}

// The records stay in dir_, so messages and transcripts can still be read afterwards.
void FaultSmtpServer::Stop()
{
    if (process_)
        process_->Stop();
}

// Port 0 leaves the choice of a free port to the system; the one actually taken comes from the
// READY line.
FaultDnsServer::FaultDnsServer(const std::string& address, const std::string& modes,
                               const std::string& exchange)
{
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython, FixturePath("fault_dns_server.py"), "--address", address,
                                 "--port", "0", "--plan", modes, "--exchange", exchange, "--log",
                                 dir_ / "queries.log", "--lifetime", "900"},
        Environment{}, dir_);
    port_ = ReadyPort(*process_, "fault_dns_server.py");
}

// Counts line ends, so a line still being written is not included.
std::size_t FaultDnsServer::Queries() const { return CountOf(ReadFile(dir_ / "queries.log"), "\n"); }

MailHost::MailHost() = default;

std::string MailHost::Log() const { return ReadFile(LogPath()); }

std::string MailHost::StorePath() const { return dir_ / "mailagent/settings.db"; }

// Points mailhost's settings and state into this object's directory, away from those of the user
// running the tests.
Environment MailHost::Env() const
{
    return {{"XDG_CONFIG_HOME", dir_.Path().string()}, {"XDG_STATE_HOME", dir_.Path().string()}};
}

ProcessResult MailHost::Run(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                            const std::string& stdinText) const
{
    std::vector<std::string> argv{MailHostPath(), "--log", LogPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process(argv, Env(), dir_, stdinText);
    return process.Wait(limit);
}

// Like Run, but leaves the child running. The caller owns it and must let go of it before this
// MailHost, whose directory holds its files.
std::unique_ptr<ChildProcess> MailHost::Start(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{MailHostPath(), "--log", LogPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, Env(), dir_);
}

// The password goes through standard input, since command-line arguments show up in the process
// list.
ProcessResult MailHost::Set(const std::string& name, const std::string& value)
{
    if (name == "Password")
        return Run({"settings", "set", name}, 20s, value + "\n");
    return Run({"settings", "set", name, value}, 20s);
}

// Runs mailhost once per setting and throws at the first failure. It also sets the authentication
// type to 0, so a test that wants a login has to set its own values after this call.
void MailHost::UseServer(std::uint16_t port, const std::string& server)
{
    const std::vector<std::pair<std::string, std::string>> settings{
        {"Use Send Mailer", "true"},
        {"Server Name", server},
        {"Server Port", std::to_string(port)},
        {"Send Mail From", "Reliability <reliability@example.test>"},
        {"Authentication Type", "0"},
    };
    for (const auto& [name, value] : settings) {
        auto result = Set(name, value);
        if (result.exitCode != 0)
            throw std::runtime_error("mailhost settings set " + name + ": " + result.err);
    }
}

// Moves the calling thread into a new network namespace, which children started from it inherit;
// there is no way back here. A new user namespace is possible only while the process has a single
// thread. After one success the user id reads as 0, so a later call creates just another empty
// network.
bool EnterPrivateNetwork()
{
    const int flags = geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
    // Read before unshare: in a new user namespace the ids read as the overflow id until the maps
    // are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(flags) != 0)
        return false;
    if (flags & CLONE_NEWUSER) {
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
        // this comes first. A map line reads inside, outside, count: "0 1000 1" makes user 1000
        // outside root inside.
        WriteFile("/proc/self/setgroups", "deny");
        WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(probe, SIOCSIFFLAGS, &request) == 0;
    close(probe);
    return up;
}

std::string MailHostPath() { return std::string(MAILAGENT_BIN_DIR) + "/mailhost"; }

std::string FixturePath(const std::string& name) { return std::string(MAILAGENT_FIXTURES_DIR) + "/" + name; }

// `alternatives` is split at '|': "refused|timed out" matches a text containing either part. An
// empty part, as after a trailing '|', matches everything.
bool ContainsAnyOf(const std::string& haystack, const std::string& alternatives)
{
    std::size_t start = 0;
    while (true) {
        auto end = alternatives.find('|', start);
        // For the last part `end` is npos; the length is then larger than what is left, and substr
        // cuts it to the rest.
        if (haystack.find(alternatives.substr(start, end - start)) != std::string::npos)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
// search would never move on.
std::size_t CountOf(const std::string& haystack, const std::string& needle)
{
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace mailagent::reliability
