// Helpers of the reliability tests: child processes with hard time limits,
// the fault-injecting peers, and mailhost runs against a private settings
// store. Everything here is bounded; nothing waits without a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace mailagent::reliability {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

using Environment = std::map<std::string, std::string>;

struct ProcessResult {
    int exitCode = -1;      // -1 when it did not exit normally
    int signal = 0;         // the signal that ended it, else 0
    bool timedOut = false;  // killed because it ran past its limit
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

// A child process whose output goes to files. Its destructor ends it:
// SIGTERM, then SIGKILL when it has not gone within a few seconds.
class ChildProcess {
public:
    // Starts `argv` with `environment` added to ours; throws std::runtime_error
    // when it cannot be started. `stdinText` is what it reads on stdin.
    ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                 const TempDir& scratch, const std::string& stdinText = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Waits for the end up to `limit`; kills it past the limit (timedOut set).
    ProcessResult Wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after `grace`; the exit as in Wait.
    ProcessResult Stop(std::chrono::milliseconds grace = 5s);
    // What it wrote to stdout so far.
    std::string Output() const;
    bool Running();

private:
    ProcessResult Collect(int status, bool timedOut);

    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
    std::chrono::steady_clock::time_point started_;
};

// Starts, waits with a limit, returns what happened.
ProcessResult RunProgram(const std::vector<std::string>& argv, const Environment& environment,
                         std::chrono::milliseconds limit, const std::string& stdinText = "");

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// One message a fault server kept.
struct KeptMessage {
    std::string envelope;  // JSON: connection, mail_from, rcpt_to, acknowledged
    std::string data;      // the DATA bytes, dot-stuffing removed
};

// What the first attempt against a fault leads to.
enum class FaultEnd {
    Retried,    // one "message failed" entry; the message waits for its retry
    Refused,    // a permanent refusal: one "refused permanently" entry, never retried
    Delivered,  // the fault does not stop the message
};

// One step of the dialogue broken on the first connection of a fault server;
// later connections behave. The agent and mailhost tests share these rows.
struct StepFault {
    const char* name;
    const char* plan;
    FaultEnd end;
    const char* logText;    // in the entry of the first attempt; '|' between alternatives
    std::size_t copies;     // what the server keeps once the message is delivered
    bool needsShortLimits;  // a stall that only the shortened session limits make quick
};

extern const std::vector<StepFault> kStepFaults;

inline void PrintTo(const StepFault& fault, std::ostream* out) { *out << fault.name; }

// tests/fixtures/fault_smtp_server.py on 127.0.0.1, an ephemeral port.
class FaultSmtpServer {
public:
    // `planJson`: the list of per-connection faults; later connections behave.
    // `host`: the loopback address to listen on.
    explicit FaultSmtpServer(const std::string& planJson, const std::string& host = "127.0.0.1");
    std::uint16_t Port() const { return port_; }
    // Kept messages, in the order the server took them.
    std::vector<KeptMessage> Messages() const;
    std::size_t MessageCount() const;
    // Connections accepted and finished so far.
    std::size_t FinishedConnections() const;
    // The bytes received on connection `number` (0-based), once it ended.
    std::string Transcript(std::size_t number) const;
    void Stop();

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// tests/fixtures/fault_dns_server.py on `address`, an ephemeral UDP port.
class FaultDnsServer {
public:
    FaultDnsServer(const std::string& address, const std::string& modes,
                   const std::string& exchange = "localhost");
    std::uint16_t Port() const { return port_; }
    // Queries received so far.
    std::size_t Queries() const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// mailhost with its own settings store (XDG_CONFIG_HOME) and log file.
class MailHost {
public:
    MailHost();
    const TempDir& Scratch() const { return dir_; }
    std::string LogPath() const { return dir_ / "mailagent.log"; }
    std::string Log() const;
    std::string StorePath() const;

    // `mailhost settings set NAME VALUE`; the password goes through stdin.
    ProcessResult Set(const std::string& name, const std::string& value);
    // Mail on, the given server and port, no authentication.
    void UseServer(std::uint16_t port, const std::string& server = "127.0.0.1");
    // `mailhost --log LOG args...`, killed after `limit`.
    ProcessResult Run(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                      const std::string& stdinText = "") const;
    // Starts it without waiting (for runs a test interrupts).
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) const;
    Environment Env() const;

private:
    TempDir dir_;
};

// Moves this process (and the children it starts later) into a network of
// its own with only a loopback device, so that nothing a test provokes (a
// host look-up of a made-up name, say) can reach any other address. Call it
// while the process has one thread; false when the kernel refuses.
bool EnterPrivateNetwork();

std::string MailHostPath();
std::string FixturePath(const std::string& name);
inline constexpr const char* kPython = "/usr/bin/python3";

// Whether `haystack` holds one of the '|'-separated `alternatives`.
bool ContainsAnyOf(const std::string& haystack, const std::string& alternatives);

// How often `needle` occurs in `haystack`.
std::size_t CountOf(const std::string& haystack, const std::string& needle);

// The log's lines about failed attempts: a message's own, or its server's
// when it took no connection (told once for every message waiting for it).
inline std::size_t FailureLines(const std::string& log)
{
    return CountOf(log, "message failed") + CountOf(log, " unreachable (");
}

}  // namespace mailagent::reliability
