// Real peers for the SMTP client's integration tests: aiosmtpd started as a
// child process on 127.0.0.1, a throw-away certificate authority made with
// the openssl command line, and a scratch directory. Every wait is bounded;
// destructors stop what the constructors started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mailagent::test {

// A fresh directory under TMPDIR, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Runs `argv` (no shell) with its output discarded; true when it exited 0
// within `limit`. A program still running then is killed.
bool RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

struct ProgramRun {
    bool exited = false;  // false: not started, or killed at the limit
    int status = -1;      // the exit status when it exited
    std::string out, err;
};

// Runs `argv` with `environment` ("NAME=value") added to ours and `input` as
// its standard input; its output is captured through files in `dir`.
ProgramRun RunCapturing(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, const std::string& input,
                        const std::string& dir, std::chrono::milliseconds limit);

// A CA and server certificates it signed, as PEM files in `dir`.
class TestCertificates {
public:
    explicit TestCertificates(const std::string& dir);
    // Empty when everything was made; else what failed.
    const std::string& Error() const { return error_; }
    const std::string& CaFile() const { return caFile_; }
    // Key and certificate for the names `subjectAltName` lists, e.g.
    // "DNS:localhost,IP:127.0.0.1"; the stem names the files.
    bool IssueServer(const std::string& stem, const std::string& subjectAltName);
    std::string CertFile(const std::string& stem) const { return dir_ + "/" + stem + ".pem"; }
    std::string KeyFile(const std::string& stem) const { return dir_ + "/" + stem + ".key"; }

private:
    std::string dir_;
    std::string caFile_;
    std::string error_;
};

// A child that prints "READY <port>" once it listens, its standard error
// kept in `logPath`; the destructor stops it.
class ReadyProcess {
public:
    ReadyProcess(const std::vector<std::string>& argv, const std::string& logPath);
    ~ReadyProcess();
    ReadyProcess(const ReadyProcess&) = delete;
    ReadyProcess& operator=(const ReadyProcess&) = delete;
    const std::string& Error() const { return error_; }
    std::uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
};

struct AiosmtpdOptions {
    std::string auth;  // "user:password" offers AUTH LOGIN and PLAIN for it
    // A token server's state file: XOAUTH2 and OAUTHBEARER are offered and
    // take only the access tokens it names as valid, for `oauthUser`.
    std::string oauthState;
    std::string oauthUser = "user@example.com";
    std::string oauthLog;       // one JSON line per token login
    int oauthRefuseFirst = 0;   // logins refused although the token is valid
    double dataDelay = 0;       // seconds each message takes to be accepted
    std::string tls = "none";  // none, starttls, implicit
    std::string certFile, keyFile;
    bool authRequireTls = false;
    std::size_t dataSizeLimit = 0;  // 0: the fixture's own (64 MiB)
    bool smtputf8 = false;  // offer SMTPUTF8
    std::uint16_t port = 0;  // 0: a free one
    std::vector<std::string> refuseRcpt;  // refused for good at RCPT TO (550 5.1.1)
};

// aiosmtpd on 127.0.0.1 with an ephemeral port; every accepted message is
// recorded in `outDir` as NNNN.data (the DATA bytes as sent) and NNNN.json.
class AiosmtpdPeer {
public:
    AiosmtpdPeer(const std::string& outDir, const AiosmtpdOptions& options);
    ~AiosmtpdPeer();
    AiosmtpdPeer(const AiosmtpdPeer&) = delete;
    AiosmtpdPeer& operator=(const AiosmtpdPeer&) = delete;

    // Empty once it listens; else why it does not.
    const std::string& Error() const { return error_; }
    std::uint16_t Port() const { return port_; }
    // The DATA bytes of the `index`th message (1 = first), or empty.
    std::string Data(int index = 1) const;
    // The envelope record of the `index`th message, or empty.
    std::string Envelope(int index = 1) const;

private:
    std::string outDir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
};

// A TCP relay on 127.0.0.1 in front of `targetPort`: it serves one
// connection after the other and records every byte the client sent, as a
// capture on the wire would. With `injection`, it plays a man in the middle:
// those plaintext bytes follow the server's 220 reply to STARTTLS. Each
// connection ends when either side closes or after `idleLimit` without
// traffic; the destructor stops the relay.
class RecordingRelay {
public:
    explicit RecordingRelay(std::uint16_t targetPort, std::string injection = {},
                            std::chrono::milliseconds idleLimit = std::chrono::seconds(10));
    ~RecordingRelay();
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    // 0 when it could not listen.
    std::uint16_t Port() const { return port_; }
    // Everything the clients sent so far, all connections in order.
    std::string FromClient() const;
    // Waits until `count` connections have ended; false when `limit` ran out.
    bool WaitForConnectionsEnded(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void Serve();
    void Relay(int client, int server);

    std::uint16_t targetPort_;
    std::string injection_;
    std::chrono::milliseconds idleLimit_;
    int listen_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::string fromClient_;
    std::size_t ended_ = 0;
    std::thread thread_;
};

// The whole content of `path`, or empty.
std::string ReadFile(const std::string& path);

}  // namespace mailagent::test
