// Delivery by MX against a real name server. Each test process enters network
// and mount namespaces of its own (as root, or as the root of a new user
// namespace): dnsmasq gets port 53 on a loopback address nobody else uses, the
// resolver configuration points at it so that the exchanges' names are
// resolved by it too, and no packet can leave the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DnsQuery.h"
#include "MxLookup.h"
#include "NameServer.h"

extern char** environ;

namespace mailagent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kNameServer = "127.0.0.77";
constexpr std::uint16_t kSmtpPort = 2525;
// dnsmasq answers within milliseconds once it listens; these only bound a hang.
constexpr auto kStartLimit = 5s;
constexpr auto kProbeWait = 200ms;
constexpr auto kStopLimit = 3s;

// The zone dnsmasq serves: mx.test's exchanges are listed against their
// preferences, so that reply order alone would try the backup first.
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
};

std::string Failure(const std::string& step)
{
    return step + ": " + std::strerror(errno);
}

bool WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path);
    file << content;
    return static_cast<bool>(file.flush());
}

std::string BringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd != -1 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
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
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Failure("making mounts private");
    }
    char path[] = "/tmp/mailagent-mx-resolv-XXXXXX";
    const int fd = mkstemp(path);
    if (fd == -1) {
        return Failure("mkstemp");
    }
    close(fd);
    const bool written = WriteFile(path, std::string("nameserver ") + kNameServer + "\n");
    const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    std::string error = mounted ? "" : Failure("bind-mounting /etc/resolv.conf");
    unlink(path);  // the mount keeps the file alive
    return error;
}

// Empty on success, else why the private network could not be made.
std::string EnterPrivateNetwork()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const bool asRoot = uid == 0;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | (asRoot ? 0 : CLONE_NEWUSER)) != 0) {
        return Failure(asRoot ? "unshare(net, mount)" : "unshare(user, net, mount)");
    }
    if (!asRoot && (!WriteFile("/proc/self/setgroups", "deny") ||
                    !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                    !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
        return Failure("mapping the user namespace");
    }
    if (std::string error = BringLoopbackUp(); !error.empty()) {
        return error;
    }
    return PointResolverAtTestServer();
}

// True when a name server at kNameServer:53 answers an MX query.
bool NameServerAnswers()
{
    DnsBuffer buffer{};
    const std::size_t length = BuildMxQuery("mx.test", buffer);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kDnsPort);
    inet_pton(AF_INET, kNameServer, &address.sin_addr);
    bool answered = false;
    if (fd != -1 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, buffer.data(), length, 0) == static_cast<ssize_t>(length)) {
        pollfd watched{fd, POLLIN, 0};
        answered = poll(&watched, 1, static_cast<int>(kProbeWait.count())) == 1 &&
                   recv(fd, buffer.data(), buffer.size(), 0) > 0;
    }
    if (fd != -1) {
        close(fd);
    }
    return answered;
}

// dnsmasq serving kZone on kNameServer:53, stopped when this goes.
class Dnsmasq {
public:
    Dnsmasq()
    {
        std::vector<std::string> args = {kDnsmasq,          "--no-daemon",      "--conf-file=/dev/null",
                                         "--no-resolv",     "--no-hosts",       "--bind-interfaces",
                                         "--port=53",       "--pid-file=",      "--user=root",
                                         "--log-facility=/dev/null",
                                         std::string("--listen-address=") + kNameServer};
        args.insert(args.end(), kZone.begin(), kZone.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            error_ = "cannot start " + std::string(kDnsmasq);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (!NameServerAnswers()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "dnsmasq ended at start with status " + std::to_string(status);
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                error_ = "dnsmasq did not answer within the start limit";
                return;
            }
        }
    }
    ~Dnsmasq()
    {
        if (pid_ == -1) {
            return;
        }
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
        while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    const std::string& Error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string error_;
};

std::string AddressOf(const ServerEndpoint& endpoint)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
    return text;
}

std::vector<std::string> Addresses(const std::vector<ServerEndpoint>& endpoints)
{
    std::vector<std::string> addresses;
    for (const ServerEndpoint& endpoint : endpoints) {
        EXPECT_EQ(ntohs(endpoint.sin_port), kSmtpPort);
        addresses.push_back(AddressOf(endpoint));
    }
    return addresses;
}

class MxAgainstDnsmasq : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // unshare(CLONE_NEWUSER) needs a single thread: before any test starts one.
        static std::once_flag entered;
        std::call_once(entered, [] { networkError_ = EnterPrivateNetwork(); });
        if (networkError_.empty()) {
            server_ = new Dnsmasq();
        }
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        const std::string reason = !networkError_.empty() ? networkError_ : server_->Error();
        if (reason.empty()) {
            return;
        }
        if (std::getenv("CI") != nullptr) {
            FAIL() << "no private network with dnsmasq in CI: " << reason;
        }
        GTEST_SKIP() << "needs root or user namespaces (unshare -rn) for dnsmasq on port 53: " << reason;
    }

    static inline std::string networkError_;
    static inline Dnsmasq* server_ = nullptr;
    std::vector<ServerEndpoint> endpoints_;
};

TEST_F(MxAgainstDnsmasq, SystemNameServerGivesExchangesLowestPreferenceFirst)
{
    ASSERT_EQ(SystemNameServer(), kNameServer);
    EXPECT_TRUE(FindMailExchangers(SystemNameServer(), "mx.test", htons(kSmtpPort), endpoints_));
    EXPECT_EQ(Addresses(endpoints_), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

struct DomainCase {
    const char* name;
    std::string nameServer;
    std::string domain;
    bool result;
    std::vector<std::string> addresses;
    friend void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }
};

class MxAgainstDnsmasqDomains : public MxAgainstDnsmasq, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(MxAgainstDnsmasqDomains, Resolve)
{
    const DomainCase& c = GetParam();
    EXPECT_EQ(FindMailExchangers(c.nameServer, c.domain, htons(kSmtpPort), endpoints_), c.result);
    EXPECT_EQ(Addresses(endpoints_), c.addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Zone, MxAgainstDnsmasqDomains,
    ::testing::Values(
        DomainCase{"FinalDot", kNameServer, "mx.test.", true, {"127.0.0.1", "127.0.0.2"}},
        DomainCase{"NameServerByName", "ns.mx.test", "mx.test", true, {"127.0.0.1", "127.0.0.2"}},
        DomainCase{"NoSuchDomain", kNameServer, "nope.mx.test", false, {}},
        DomainCase{"NoMxUsesTheDomainsOwnAddress", kNameServer, "plain.mx.test", true, {"127.0.0.3"}},
        DomainCase{"NoMxAndNoAddress", kNameServer, "textonly.mx.test", false, {}},
        DomainCase{"NullMxMeansNoMail", kNameServer, "null.mx.test", true, {}},
        DomainCase{"UnresolvableExchangeSkipped", kNameServer, "dangling.mx.test", true, {"127.0.0.2"}},
        DomainCase{"UnresolvableNameServerFallsBack", "missing.mx.test", "plain.mx.test", true, {"127.0.0.3"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
