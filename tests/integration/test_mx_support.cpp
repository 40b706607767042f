/*
 * Gives a test process its own network and runs dnsmasq inside it, so that MX lookups meet a real
 * server with fixed answers. DnsmasqSuite drives the order: SetUpTestSuite enters the namespaces,
 * then starts Dnsmasq, whose constructor returns only after a probe query is answered or an error
 * is stored. Errors travel as strings, with empty meaning success, and SetUp turns a stored one
 * into a skip or a failure before the test body runs. The namespaces last as long as the process,
 * whereas the server is deleted at the end of its suite.
 */
#include "test_mx_support.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "DnsQuery.h"
#include "MxLookup.h"

extern char** environ;

namespace mailagent::mxtest {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
// dnsmasq answers within milliseconds once it listens; these only bound a hang.
constexpr auto kStartLimit = 5s;
// Bounds one probe. With a silent server, about 25 of these fit into kStartLimit (5 s / 200 ms).
constexpr auto kProbeWait = 200ms;
constexpr auto kStopLimit = 3s;

// The zone dnsmasq serves. Exchanges are listed against their preferences,
// so that reply order alone would try the backup first.
const std::vector<std::string> kZone = {
    "--local=/mx.test/",
    "--mx-host=mx.test,mx2.mx.test,20",
    "--mx-host=mx.test,mx1.mx.test,10",
    "--host-record=mx1.mx.test,127.0.0.1",
    "--host-record=mx2.mx.test,127.0.0.2",
    "--host-record=plain.mx.test,127.0.0.3",
    "--host-record=ns.mx.test,127.0.0.77",
    "--txt-record=textonly.mx.test,no mail here",
    "--mx-host=null.mx.test,.,0",
    "--mx-host=dangling.mx.test,gone.mx.test,5",
    "--mx-host=dangling.mx.test,mx2.mx.test,10",
    // For Send: the preferred exchange refuses connections, the backup takes the mail.
    "--mx-host=send.mx.test,accept.mx.test,20",
    "--mx-host=send.mx.test,refuse.mx.test,10",
    "--host-record=refuse.mx.test,127.0.0.2",
    "--host-record=accept.mx.test,127.0.0.1",
    // For Send by domain: each domain has an exchanger of its own; one is down.
    "--mx-host=one.mx.test,ex-one.mx.test,10",
    "--host-record=ex-one.mx.test,127.0.0.1",
    "--mx-host=two.mx.test,ex-two.mx.test,10",
    "--host-record=ex-two.mx.test,127.0.0.8",
    "--mx-host=down.mx.test,ex-down.mx.test,10",
    "--host-record=ex-down.mx.test,127.0.0.9",
    // Every address of every exchanger: three.mx.test has three, plain.mx.test one.
    "--mx-host=many.mx.test,three.mx.test,10",
    "--mx-host=many.mx.test,plain.mx.test,20",
    "--host-record=three.mx.test,127.0.0.4",
    "--host-record=three.mx.test,127.0.0.5",
    "--host-record=three.mx.test,127.0.0.6",
    "--mx-host=tries.mx.test,three.mx.test,10",
    // IPv6 (addresses on lo, see kTestIpv6Addresses): an exchanger and a
    // relay with only an AAAA record; a dual-stack exchanger whose IPv6
    // address a test may leave unanswered; international names by A-label.
    "--mx-host=v6.mx.test,v6only.mx.test,10",
    "--host-record=v6only.mx.test,fd00::25",
    "--host-record=v6relay.mx.test,fd00::25",
    "--mx-host=dual.mx.test,dualex.mx.test,10",
    "--host-record=dualex.mx.test,127.0.0.1,fd00::26",
    "--mx-host=xn--bcher-kva.mx.test,ex-one.mx.test,10",
    "--host-record=xn--fsqu00a.mx.test,fd00::25",
    // DKIM key records: the test key's (test_dkim_check.cpp) and another key's.
    "--txt-record=right._domainkey.mx.test,v=DKIM1; k=ed25519; p=SANHnrAsPcKoxQny/8CCvpLU3nxuhy31vp8YdlMZaJo=",
    "--txt-record=wrong._domainkey.mx.test,v=DKIM1; k=ed25519; p=7/fauYu1tbth9Y9R5HTw+bVsLaRLJgw1fnpmVE9A1WE=",
    // SPF beside another TXT record, DMARC missing.
    "--txt-record=policy.mx.test,v=spf1 ip4:127.0.0.1 -all",
    "--txt-record=policy.mx.test,site-verification=abc",
};

// Reads errno, so it must be called before any cleanup such as close or unlink, which could
// overwrite the value.
std::string Failure(const std::string& step)
{
    return step + ": " + std::strerror(errno);
}

bool WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path);
    file << content;
    // Short content may sit in the stream's buffer until here, so a refused write, for instance to
    // a /proc file, shows only after the flush. A file that failed to open also gives false.
    return static_cast<bool>(file.flush());
}

// A netlink-free way to put an address on lo (the kernel's in6_ifreq).
struct Ipv6InterfaceAddress {
    // The kernel reads these fields by position, so their order and types must not change.
    in6_addr address;
    std::uint32_t prefixLength;
    int interfaceIndex;
};

std::string AddIpv6Addresses()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return Failure("an IPv6 socket");
    }
    std::string error;
    for (const char* text : kTestIpv6Addresses) {
        Ipv6InterfaceAddress request{};
        inet_pton(AF_INET6, text, &request.address);
        request.prefixLength = 128;
        request.interfaceIndex = static_cast<int>(if_nametoindex("lo"));
        // On an IPv6 socket this request adds an address instead of replacing one. One that is
        // already there counts as success.
        if (ioctl(fd, SIOCSIFADDR, &request) != 0 && errno != EEXIST) {
            error = Failure(std::string("adding ") + text + " to lo");
            break;
        }
    }
    close(fd);
    return error;
}

// A new network namespace starts with lo down, and nothing can be reached on 127.0.0.x until it is
// up.
std::string BringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd != -1 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // The flags were read first so that setting IFF_UP keeps the others.
        request.ifr_flags |= IFF_UP;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // The message is built before close, which might change errno.
    std::string error = up ? "" : Failure("bringing lo up");
    if (fd != -1) {
        close(fd);
    }
    return error;
}

// Lays a resolver configuration naming kNameServer over /etc/resolv.conf,
// seen by this process alone.
std::string PointResolverAtTestServer()
{
    // Without this, the bind mount below could propagate to the mount namespace the process came
    // from and change the resolver file for other processes.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Failure("making mounts private");
    }
    char path[] = "/tmp/mailagent-mx-resolv-XXXXXX";
    const int fd = mkstemp(path);
    if (fd == -1) {
        return Failure("mkstemp");
    }
    // Only the unique name is needed from mkstemp; WriteFile opens the path again.
    close(fd);
    const bool written = WriteFile(path, std::string("nameserver ") + kNameServer + "\n");
    const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    std::string error = mounted ? "" : Failure("bind-mounting /etc/resolv.conf");
    unlink(path);  // the mount keeps the file alive
    return error;
}

// True when a name server at kNameServer:53 answers an MX query.
bool NameServerAnswers()
{
    DnsBuffer buffer{};
    // Any identifier will do: only whether an answer comes matters here.
    const std::size_t length = BuildMxQuery("mx.test", 0x0101, buffer);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDnsPort);
    inet_pton(AF_INET, kNameServer, &address.sin_addr);
    bool answered = false;
    // Connecting a UDP socket sends nothing. It fixes the peer, so only datagrams from kNameServer
    // are received and a closed port is reported as a socket error.
    if (fd != -1 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, buffer.data(), length, 0) == static_cast<ssize_t>(length)) {
        pollfd watched{fd, POLLIN, 0};
        // poll also returns 1 for a pending error, such as a refused port while dnsmasq is still
        // starting, so only received bytes count as an answer.
        answered = poll(&watched, 1, static_cast<int>(kProbeWait.count())) == 1 &&
                   recv(fd, buffer.data(), buffer.size(), 0) > 0;
    }
    if (fd != -1) {
        close(fd);
    }
    return answered;
}

}  // namespace

std::string EnterPrivateNetwork()
{
    // Both ids are taken before unshare: inside a new user namespace they read as the overflow id
    // until the maps are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const bool asRoot = uid == 0;
    // Root can create the two namespaces directly. Another user needs a new user namespace as
    // well, which grants the capabilities for the mounts and interface changes that follow.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | (asRoot ? 0 : CLONE_NEWUSER)) != 0) {
        return Failure(asRoot ? "unshare(net, mount)" : "unshare(user, net, mount)");
    }
    // The order matters: the kernel refuses an unprivileged gid_map until setgroups is denied. For
    // uid 1000 the map reads "0 1000 1", meaning that one id, 0 inside, stands for 1000 outside.
    if (!asRoot && (!WriteFile("/proc/self/setgroups", "deny") ||
                    !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                    !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
        return Failure("mapping the user namespace");
    }
    if (std::string error = BringLoopbackUp(); !error.empty()) {
        return error;
    }
    if (std::string error = AddIpv6Addresses(); !error.empty()) {
        return error;
    }
    return PointResolverAtTestServer();
}

Dnsmasq::Dnsmasq()
{
    std::vector<std::string> args = {kDnsmasq,
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--pid-file=",
                                     "--user=root",
                                     "--log-facility=/dev/null",
                                     // Addresses in one order at every query, so a test knows which comes first.
                                     "--no-round-robin",
                                     std::string("--listen-address=") + kNameServer,
                                     std::string("--listen-address=") + kIpv6NameServer};
    args.insert(args.end(), kZone.begin(), kZone.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must be complete by now; adding to it later
    // could move them.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number and need not set errno, so Failure is not used here.
    if (posix_spawn(&pid, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) {
        error_ = std::string("cannot start ") + kDnsmasq;
        return;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!NameServerAnswers()) {
        int status = 0;
        // A child that has exited is reaped here, and pid_ goes back to -1 so that the destructor
        // does not signal an id that may be reused. The status is the raw wait value: exit code 2
        // appears as 512.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "dnsmasq ended at start with status " + std::to_string(status);
            return;
        }
        // pid_ stays set on this path, so the destructor still stops the process.
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = "dnsmasq did not answer within the start limit";
            return;
        }
    }
}

Dnsmasq::~Dnsmasq()
{
    if (pid_ == -1) {
        return;
    }
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    // Polling with WNOHANG lets the wait be bounded, and it reaps the child once it ends.
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught or ignored, so the blocking wait after it can be relied on
            // to end.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Keeps the order of the endpoints, so callers can compare preference order. Expects IPv4 as well
// as the port; a mismatch fails the test but the list is still completed.
std::vector<std::string> Addresses(const std::vector<Endpoint>& endpoints, std::uint16_t port)
{
    std::vector<std::string> addresses;
    for (const Endpoint& endpoint : endpoints) {
        EXPECT_EQ(endpoint.Family(), AF_INET);
        EXPECT_EQ(endpoint.Port(), port);
        addresses.push_back(endpoint.Address());
    }
    return addresses;
}

void DnsmasqSuite::SetUpTestSuite()
{
    static std::once_flag entered;
    // Suites sharing this fixture in one process share the namespaces too; the first result, error
    // included, is kept for later ones.
    std::call_once(entered, [] { networkError_ = EnterPrivateNetwork(); });
    if (networkError_.empty()) {
        server_ = new Dnsmasq();
    }
}

void DnsmasqSuite::TearDownTestSuite()
{
    // server_ is null when the network could not be made, and deleting null does nothing.
    delete server_;
    server_ = nullptr;
}

void DnsmasqSuite::SetUp()
{
    // The network error is tested first because server_ is null whenever it is set.
    const std::string reason = !networkError_.empty() ? networkError_ : server_->Error();
    if (reason.empty()) {
        return;
    }
    // Under CI a missing prerequisite must not pass unnoticed as a skip. FAIL returns from SetUp,
    // and a fatal failure there keeps the test body from running.
    if (std::getenv("CI") != nullptr) {
        FAIL() << "no private network with dnsmasq in CI: " << reason;
    }
    GTEST_SKIP() << "needs root or user namespaces (unshare -rn) for dnsmasq on port 53: " << reason;
}

}  // namespace mailagent::mxtest
