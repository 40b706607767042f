/*
 * Gives the SMTP tests their surroundings: a scratch directory, throw-away certificates, child
 * processes with time limits, and a relay that records the client's bytes. A server started here
 * prints "READY " and its port on a pipe; the constructor waits for that line, and the destructor
 * stops the process. Constructors report failure through an error text, an empty path or a port
 * left unset rather than by throwing, so a test checks those before going on. The relay runs on a
 * thread of its own and shares its log and its count of ended connections with the test under one
 * mutex.
 */
#include "test_smtp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "TestSupport.h"

// The environment of this process: Spawn hands it on unchanged, and RunCapturing merges its own
// entries into it.
extern char** environ;

namespace mailagent::test {

namespace {

using namespace std::chrono_literals;

// aiosmtpd starts in well under a second; a loaded CI machine gets ten.
constexpr std::chrono::milliseconds kStartLimit = 10s;
// openssl makes an EC key and certificate in milliseconds.
constexpr std::chrono::milliseconds kOpensslLimit = 20s;
// After SIGTERM, before SIGKILL.
constexpr std::chrono::milliseconds kStopLimit = 5s;
// Sets how late a wait notices that a process or a connection has ended.
constexpr std::chrono::milliseconds kPollStep = 10ms;

// Spawns `argv` with stdout to `stdoutFd` (or /dev/null) and stderr to
// `stderrPath` (or /dev/null); -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd, const std::string& stderrPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 doesn't carry the close-on-exec flag. The child therefore keeps the
    // pipe as its stdout, while the original descriptors, opened with O_CLOEXEC, disappear at
    // exec.
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const std::string errors = stderrPath.empty() ? "/dev/null" : stderrPath;
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers borrow from argv, which has to stay unchanged until the spawn returns. The list
    // must end in a null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn doesn't search PATH, so argv must not be empty and its first element must be a
    // path. It returns an error number rather than -1, hence the comparison with 0 below.
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Waits up to `limit` for `pid`; true with `status` set when it ended.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // WNOHANG gives 0 while the child runs, its pid once it has ended, and -1 on an error,
        // which counts as not ended. Success also reaps the child, so the same pid must not be
        // waited for again.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid || ended < 0) {
            return ended == pid;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// Asks with SIGTERM first, so the server can shut down in order. After SIGKILL the wait has no
// limit, because the child must be reaped and can't ignore that signal.
void Stop(pid_t pid)
{
    int status = 0;
    ::kill(pid, SIGTERM);
    if (!WaitForExit(pid, kStopLimit, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

// Reads one line from `fd` before `limit` runs out; empty when none came.
std::string ReadLine(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        // Worked out anew on each round, so a line that arrives in pieces shares one limit instead
        // of restarting it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{fd, POLLIN, 0};
        // A negative timeout would make poll wait for ever, so the time left is tested first. A
        // remainder under one millisecond rounds to 0 and counts as run out.
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char buffer[256];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // End of file means the child closed its stdout, usually by exiting, so a failed start is
        // noticed at once rather than after the full limit.
        if (count <= 0) {
            return {};
        }
        line.append(buffer, static_cast<std::size_t>(count));
    }
    // Anything read after the first newline is dropped.
    return line.substr(0, line.find('\n'));
}

}  // namespace

ScratchDir::ScratchDir()
{
    // An empty TMPDIR is treated like an unset one; otherwise the directory would be created under
    // the root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/mailagent-smtp-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place. On failure path_ stays empty,
    // and the destructor then removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

// Discards both output streams and returns true just for exit status 0. A timeout, a death by
// signal and a failed start all give false.
bool RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    const pid_t pid = Spawn(argv, -1, {});
    if (pid < 0) {
        return false;
    }
    int status = 0;
    if (!WaitForExit(pid, limit, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Input and output go through files in dir rather than pipes, so a child that writes a lot can't
// block on a full pipe while this side waits for it to exit. Two runs in the same dir at the same
// time would overwrite each other's files.
ProgramRun RunCapturing(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, const std::string& input,
                        const std::string& dir, std::chrono::milliseconds limit)
{
    const std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
    // The temporary stream is closed at the end of this statement, so the input is complete before
    // the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    const auto overridden = [&environment](const char* variable) {
        const std::string_view text(variable);
        for (const std::string& added : environment) {
            // The names are compared with their equals sign, so "SSL_CERT_FILE=/a" and
            // "SSL_CERT_FILE=/b" match, but a variable whose name merely begins the same way
            // doesn't.
            if (text.substr(0, text.find('=') + 1) == added.substr(0, added.find('=') + 1)) {
                return true;
            }
        }
        return false;
    };
    // Inherited entries that are replaced are left out. With two entries of one name, the child
    // would decide which one counts.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!overridden(*variable)) {
            env.push_back(*variable);
        }
    }
    for (const std::string& variable : environment) {
        env.push_back(const_cast<char*>(variable.c_str()));
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (failed != 0) {
        // Returned as constructed, without reading the output files, since no program ran.
        return run;
    }
    int status = 0;
    // After a timeout or a death by signal, exited is not set, but what the program had written
    // until then is still read below and can explain the failure.
    if (!WaitForExit(pid, limit, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    }
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
}

TestCertificates::TestCertificates(const std::string& dir)
    : dir_(dir), caFile_(dir + "/ca.pem")
{
    // The key has no passphrase, so openssl doesn't stop to ask for one. It stays in the directory
    // as ca.key, where IssueServer needs it. Clients accept the certificate as an issuer because
    // of the CA and certificate-signing extensions.
    const bool made = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec",
                                  "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", dir_ + "/ca.key", "-out", caFile_, "-days", "2",
                                  "-subj", "/CN=mailagent throw-away test CA",
                                  "-addext", "basicConstraints=critical,CA:TRUE",
                                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                                 kOpensslLimit);
    if (!made) {
        error_ = "openssl could not make the test CA";
    }
}

bool TestCertificates::IssueServer(const std::string& stem, const std::string& subjectAltName)
{
    const std::string request = dir_ + "/" + stem + ".csr";
    const std::string extensions = dir_ + "/" + stem + ".ext";
    // The extensions go into a file for the signing step, since by default openssl x509 doesn't
    // carry over those in a request.
    std::ofstream(extensions) << "subjectAltName=" << subjectAltName << "\n"
                              << "extendedKeyUsage=serverAuth\n";
    // The second command runs only if the first succeeded, because it signs the request that the
    // first one wrote.
    const bool made =
        RunProgram({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", KeyFile(stem), "-out",
                    request, "-subj", "/CN=" + stem},
                   kOpensslLimit) &&
        RunProgram({"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", caFile_, "-CAkey",
                    dir_ + "/ca.key", "-CAcreateserial", "-out", CertFile(stem), "-days", "2",
                    "-extfile", extensions},
                   kOpensslLimit);
    if (!made) {
        error_ = "openssl could not issue the certificate " + stem;
    }
    return made;
}

AiosmtpdPeer::AiosmtpdPeer(const std::string& outDir, const AiosmtpdOptions& options)
    : outDir_(outDir)
{
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(MAILAGENT_FIXTURES_DIR) + "/aiosmtpd_server.py",
                                  "--out-dir", outDir_, "--tls", options.tls,
                                  "--port", std::to_string(options.port)};
    if (!options.auth.empty()) {
        argv.insert(argv.end(), {"--auth", options.auth});
    }
    if (options.tls != "none") {
        argv.insert(argv.end(), {"--tls-cert", options.certFile, "--tls-key", options.keyFile});
    }
    if (options.authRequireTls) {
        argv.push_back("--auth-require-tls");
    }
    if (options.dataDelay > 0) {
        argv.insert(argv.end(), {"--data-delay", std::to_string(options.dataDelay)});
    }
    // The user and the refusal count are passed along with the state, and the log only inside this
    // group, so setting one of them without oauthState has no effect.
    if (!options.oauthState.empty()) {
        argv.insert(argv.end(), {"--oauth-state", options.oauthState, "--oauth-user", options.oauthUser,
                                 "--oauth-refuse-first", std::to_string(options.oauthRefuseFirst)});
        if (!options.oauthLog.empty()) {
            argv.insert(argv.end(), {"--oauth-log", options.oauthLog});
        }
    }
    if (options.dataSizeLimit != 0) {
        argv.insert(argv.end(), {"--data-size-limit", std::to_string(options.dataSizeLimit)});
    }
    if (options.smtputf8) {
        argv.push_back("--smtputf8");
    }
    // The option is repeated once per address.
    for (const std::string& address : options.refuseRcpt) {
        argv.insert(argv.end(), {"--refuse-rcpt", address});
    }
    std::error_code ignored;
    // Has to come before the spawn, which opens the log file inside this directory. An error here
    // is not reported by itself but shows up as a failed start.
    std::filesystem::create_directories(outDir_, ignored);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = "no pipe for aiosmtpd";
        return;
    }
    pid_ = Spawn(argv, pipeFds[1], outDir_ + "/aiosmtpd.log");
    ::close(pipeFds[1]);
    // The parent has closed its write end by now. Were it still open, a child that died would
    // leave no end of file, and the read would last the whole limit.
    const std::string line = pid_ > 0 ? ReadLine(pipeFds[0], kStartLimit) : std::string();
    ::close(pipeFds[0]);
    // pid_ stays set on this path, so the destructor also stops a process that was running but
    // didn't report in time.
    if (line.rfind("READY ", 0) != 0) {
        error_ = "aiosmtpd did not start: " + ReadFile(outDir_ + "/aiosmtpd.log");
        return;
    }
    // "READY 40123" gives port 40123, as the prefix is six characters long.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

// The same handshake for any program that prints its port: argv must not be empty, the first line
// on stdout has to be the READY line, and nothing reads what comes after it.
ReadyProcess::ReadyProcess(const std::vector<std::string>& argv, const std::string& logPath)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = "no pipe";
        return;
    }
    pid_ = Spawn(argv, pipeFds[1], logPath);
    ::close(pipeFds[1]);
    const std::string line = pid_ > 0 ? ReadLine(pipeFds[0], kStartLimit) : std::string();
    ::close(pipeFds[0]);
    if (line.rfind("READY ", 0) != 0) {
        // Names the second argument where there is one, because the first may be an interpreter
        // and the second its script.
        error_ = argv.size() > 1 ? argv[1] : argv[0];
        error_ += " did not start: " + ReadFile(logPath);
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

ReadyProcess::~ReadyProcess()
{
    if (pid_ > 0) {
        Stop(pid_);
    }
}

AiosmtpdPeer::~AiosmtpdPeer()
{
    if (pid_ > 0) {
        Stop(pid_);
    }
}

std::string AiosmtpdPeer::Data(int index) const
{
    // Index 1 becomes "/0001". Sixteen characters hold the slash, the longest int with its sign
    // and the closing NUL.
    char stem[16];
    std::snprintf(stem, sizeof stem, "/%04d", index);
    // The envelope record is written last, so its presence means the data is complete.
    if (ReadFile(outDir_ + stem + ".json").empty()) {
        return {};
    }
    return ReadFile(outDir_ + stem + ".data");
}

// Empty while the server has no record under this index, which the tests use to show that nothing
// was accepted.
std::string AiosmtpdPeer::Envelope(int index) const
{
    char stem[16];
    std::snprintf(stem, sizeof stem, "/%04d", index);
    return ReadFile(outDir_ + stem + ".json");
}

namespace {

// Relayed in pieces of this size; any size works, this one is a page.
constexpr std::size_t kRelayChunk = 4096;

}  // namespace

// Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. When a step
// fails, port_ isn't set and no thread starts. The thread is started last, after the members it
// reads are in place.
RecordingRelay::RecordingRelay(std::uint16_t targetPort, std::string injection,
                               std::chrono::milliseconds idleLimit)
    : targetPort_(targetPort), injection_(std::move(injection)), idleLimit_(idleLimit)
{
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in address = test::LoopbackSocketAddress(0);
    socklen_t length = sizeof address;
    if (listen_ < 0 || stop_ < 0 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

RecordingRelay::~RecordingRelay()
{
    if (stop_ >= 0) {
        // Nothing reads the eventfd, so it stays readable after this one write. Whichever poll the
        // thread is in, or reaches next, therefore returns.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
    }
    // The descriptors are closed after the join, since the thread may still be polling them.
    // Closed earlier, their numbers could be reused under it.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listen_ >= 0) {
        ::close(listen_);
    }
    if (stop_ >= 0) {
        ::close(stop_);
    }
}

// Takes one connection at a time, while others wait in the listen queue. A connection therefore
// has to end before the next is relayed.
void RecordingRelay::Serve()
{
    while (true) {
        pollfd watched[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
        // An interrupted poll is not an error. The revents were initialised to 0, so such a round
        // falls through to the next one.
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = test::LoopbackSocketAddress(targetPort_);
        if (server >= 0 &&
            ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
            Relay(client, server);
        }
        if (server >= 0) {
            ::close(server);
        }
        ::close(client);
        // Counted after both sockets are closed, so the log for this connection is final once the
        // count rises. A connection whose target could not be reached counts as well.
        std::lock_guard lock(mutex_);
        ++ended_;
    }
}

// Copies bytes both ways until either side closes, an error occurs, the relay is stopped or
// nothing arrives for idleLimit_. The limit is in milliseconds and is split for the send timeout:
// 2500 becomes 2 seconds and 500000 microseconds.
void RecordingRelay::Relay(int client, int server)
{
    // A side that stops reading cannot hold the relay's send for ever.
    timeval limit{static_cast<time_t>(idleLimit_.count() / 1000),
                  static_cast<suseconds_t>(idleLimit_.count() % 1000 * 1000)};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char buffer[kRelayChunk];
    std::string clientSent;
    // Starts out true when there is nothing to inject, which turns that branch off.
    bool injected = injection_.empty();
    while (true) {
        pollfd watched[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
        const int ready = ::poll(watched, 3, static_cast<int>(idleLimit_.count()));
        if (ready <= 0 || watched[2].revents != 0) {
            return;
        }
        for (int side = 0; side < 2; ++side) {
            // A hang-up or an error sets revents too, even with no data. The recv below then
            // reports it and ends the connection.
            if (watched[side].revents == 0) {
                continue;
            }
            const int from = side == 0 ? client : server;
            const int to = side == 0 ? server : client;
            const ssize_t count = ::recv(from, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return;
            }
            std::string bytes(buffer, static_cast<std::size_t>(count));
            if (side == 0) {
                // clientSent covers this connection alone, while fromClient_ runs on over all
                // connections. The log is written before the bytes are sent on, so whatever the
                // server has seen is already recorded.
                clientSent += bytes;
                std::lock_guard lock(mutex_);
                fromClient_ += bytes;
            } else if (!injected && clientSent.ends_with("STARTTLS\r\n") &&
                       bytes.starts_with("220")) {
                // Added to the same send as the go-ahead for STARTTLS, so the client gets these
                // plaintext bytes right behind the 220 line. The server's greeting also starts
                // with 220, but the client has sent nothing by then, so it doesn't match.
                bytes += injection_;
                injected = true;
            }
            // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test
            // program. A partial send, as after a timeout, ends the connection, because the rest
            // would be lost from the stream.
            if (::send(to, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(bytes.size())) {
                return;
            }
        }
    }
}

std::string RecordingRelay::FromClient() const
{
    // The copy is made under the lock, since the relay thread may be appending at the same moment.
    std::lock_guard lock(mutex_);
    return fromClient_;
}

bool RecordingRelay::WaitForConnectionsEnded(std::size_t count,
                                             std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // Held just for the comparison and released before the sleep, so the relay thread can
            // take it to record bytes and raise the count.
            std::lock_guard lock(mutex_);
            if (ended_ >= count) {
                return true;
            }
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return false;
}

// A file that can't be opened gives an empty string. Data and Envelope rely on this to tell that
// no record has been written yet.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace mailagent::test
