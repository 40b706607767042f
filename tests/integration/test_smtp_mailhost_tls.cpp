// `mailhost test-mail` notes when the password went over an unencrypted
// connection (which only a relay on this machine gets), and only then. The
// trust store reaches mailhost the way it reaches every OpenSSL program:
// through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_smtp_peers.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "host.user";
constexpr const char* kPassword = "Host-Pass-7";
constexpr const char* kWarning = "the password went unencrypted to localhost, a server on this machine";
// mailhost loads the plug-in and sends one message; a loaded machine needs seconds.
constexpr auto kRunLimit = 60s;

struct WarningCase {
    const char* name;
    const char* tls;  // none or starttls
    bool warned;
};

void PrintTo(const WarningCase& c, std::ostream* os)
{
    *os << c.name;
}

class MailhostPasswordWarningTest : public ::testing::TestWithParam<WarningCase> {
protected:
    test::ProgramRun Mailhost(const std::vector<std::string>& arguments, const std::string& input = {})
    {
        std::vector<std::string> argv{std::string(MAILAGENT_BIN_DIR) + "/mailhost"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::RunCapturing(argv,
                                  {"XDG_CONFIG_HOME=" + scratch_.Path() + "/config",
                                   "XDG_STATE_HOME=" + scratch_.Path() + "/state",
                                   "SSL_CERT_FILE=" + scratch_.Path() + "/ca.pem"},
                                  input, scratch_.Path(), kRunLimit);
    }

    void Set(const std::string& name, const std::string& value)
    {
        const test::ProgramRun run = name == "Password" ? Mailhost({"settings", "set", name}, value + "\n")
                                                        : Mailhost({"settings", "set", name, value});
        ASSERT_TRUE(run.exited && run.status == 0) << name << ": " << run.err;
    }

    test::ScratchDir scratch_;
};

TEST_P(MailhostPasswordWarningTest, WarnsExactlyWhenNoTlsWasOffered)
{
    const WarningCase& c = GetParam();
    test::TestCertificates certificates(scratch_.Path());
    ASSERT_TRUE(certificates.Error().empty()) << certificates.Error();
    ASSERT_TRUE(certificates.IssueServer("localhost", "DNS:localhost,IP:127.0.0.1"))
        << certificates.Error();
    test::AiosmtpdOptions options;
    options.auth = std::string(kUser) + ":" + kPassword;
    options.tls = c.tls;
    options.certFile = certificates.CertFile("localhost");
    options.keyFile = certificates.KeyFile("localhost");
    options.authRequireTls = std::string(c.tls) != "none";
    test::AiosmtpdPeer peer(scratch_.Path() + "/mail", options);
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();

    Set("Server Name", "localhost");
    Set("Server Port", std::to_string(peer.Port()));
    Set("Send Mail From", "host@example.org");
    Set("Authentication Type", "1");
    Set("User Name", kUser);
    Set("Password", kPassword);

    const test::ProgramRun run = Mailhost({"test-mail", "--to", "to@example.org"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("250 ", 0), 0u) << run.out;
    EXPECT_EQ(run.err.find(kWarning) != std::string::npos, c.warned) << run.err;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, MailhostPasswordWarningTest,
                         ::testing::Values(WarningCase{"NoTlsOffered", "none", true},
                                           WarningCase{"StartTls", "starttls", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
