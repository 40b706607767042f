// `mailhost check` reports what a STARTTLS relay offers and whether the
// login works; --verbose shows the dialogue without a credential.
// `mailhost test-mail` notes when the password went over an unencrypted
// connection (which only a relay on this machine gets), and only then. The
// trust store reaches mailhost the way it reaches every OpenSSL program:
// through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "test_smtp_peers.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "host.user";
constexpr const char* kPassword = "Host-Pass-7";
// Compared as a substring of stderr, so text around it may change, but this wording has to match
// the program's.
constexpr const char* kWarning = "the password went unencrypted to localhost, a server on this machine";
// mailhost loads the plug-in and sends one message; a loaded machine needs seconds.
constexpr auto kRunLimit = 60s;

struct WarningCase {
    const char* name;
    // Passed on unchanged as the server's --tls argument.
    const char* tls;  // none or starttls
    bool warned;
};

void PrintTo(const WarningCase& c, std::ostream* os)
{
    *os << c.name;
}

// mailhost with its own settings, and a trust store for the test's CA.
class MailhostRun {
protected:
    // Runs the program once and waits for it to end. Settings made by one call are seen by the
    // next, because the configuration and state directories stay the same for the whole test. The
    // captured output files are overwritten by each call.
    test::ProgramRun Mailhost(const std::vector<std::string>& arguments, const std::string& input = {})
    {
        std::vector<std::string> argv{std::string(MAILAGENT_BIN_DIR) + "/mailhost"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // These variables replace inherited ones of the same name, so the settings of whoever runs
        // the tests are neither read nor changed.
        return test::RunCapturing(argv,
                                  {"XDG_CONFIG_HOME=" + scratch_.Path() + "/config",
                                   "XDG_STATE_HOME=" + scratch_.Path() + "/state",
                                   "SSL_CERT_FILE=" + scratch_.Path() + "/ca.pem"},
                                  input, scratch_.Path(), kRunLimit);
    }

    void Set(const std::string& name, const std::string& value)
    {
        // The password goes in through standard input with a newline, while the other values are
        // arguments.
        const test::ProgramRun run = name == "Password" ? Mailhost({"settings", "set", name}, value + "\n")
                                                        : Mailhost({"settings", "set", name, value});
        // A fatal assertion returns from this helper only. The calling test goes on with the
        // setting unset, and the failure stays recorded against it.
        ASSERT_TRUE(run.exited && run.status == 0) << name << ": " << run.err;
    }

    // aiosmtpd taking the test's login, with `tls` (none or starttls) under a
    // certificate for localhost from the test's CA; null, the failure added
    // to the test, when it cannot start.
    std::unique_ptr<test::AiosmtpdPeer> StartRelay(const char* tls, bool loginOnlyInTls)
    {
        // The checks here are EXPECT with an explicit return, because ASSERT can't be used in a
        // function that returns a value. The certificates object may go away at the end, since the
        // server needs just the files it left in the scratch directory.
        test::TestCertificates certificates(scratch_.Path());
        EXPECT_TRUE(certificates.Error().empty()) << certificates.Error();
        const bool issued = certificates.IssueServer("localhost", "DNS:localhost,IP:127.0.0.1");
        EXPECT_TRUE(issued) << certificates.Error();
        if (!certificates.Error().empty() || !issued)
            return nullptr;
        test::AiosmtpdOptions options;
        options.auth = std::string(kUser) + ":" + kPassword;
        options.tls = tls;
        // Set for "none" as well, where the peer doesn't pass the files on to the server.
        options.certFile = certificates.CertFile("localhost");
        options.keyFile = certificates.KeyFile("localhost");
        options.authRequireTls = loginOnlyInTls;
        auto peer = std::make_unique<test::AiosmtpdPeer>(scratch_.Path() + "/mail", options);
        EXPECT_TRUE(peer->Error().empty()) << peer->Error();
        return peer->Error().empty() ? std::move(peer) : nullptr;
    }

    // Shared by the CA, the server's records, the program's settings and its captured output. The
    // tests hold their peer as a local, so it stops before this is removed.
    test::ScratchDir scratch_;
};

// MailhostRun is not itself a GoogleTest fixture, so it can be combined with tests of different
// parameter types and with plain ones.
class MailhostPasswordWarningTest : public MailhostRun, public ::testing::TestWithParam<WarningCase> {};

TEST_P(MailhostPasswordWarningTest, WarnsExactlyWhenNoTlsWasOffered)
{
    const WarningCase& c = GetParam();
    // With TLS on offer the server takes a login just under TLS. With "none" that demand has to be
    // off, or the login the warning is about could not happen.
    const auto peer = StartRelay(c.tls, std::string(c.tls) != "none");
    ASSERT_TRUE(peer);

    Set("Server Name", "localhost");
    Set("Server Port", std::to_string(peer->Port()));
    Set("Send Mail From", "host@example.org");
    Set("Authentication Type", "1");
    Set("User Name", kUser);
    Set("Password", kPassword);

    const test::ProgramRun run = Mailhost({"test-mail", "--to", "to@example.org"});
    ASSERT_TRUE(run.exited);
    // The warning doesn't change the exit status: both cases must end with 0.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The reply is expected on stdout and the warning on stderr, so output that is piped on stays
    // free of the warning.
    EXPECT_EQ(run.out.rfind("250 ", 0), 0u) << run.out;
    EXPECT_EQ(run.err.find(kWarning) != std::string::npos, c.warned) << run.err;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, MailhostPasswordWarningTest,
                         ::testing::Values(WarningCase{"NoTlsOffered", "none", true},
                                           WarningCase{"StartTls", "starttls", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CheckCase {
    const char* name;
    // A string because it goes through "settings set" as typed: "1" for LOGIN, "2" for PLAIN.
    const char* authType;
    const char* password;
    int status;
    const char* login;  // the report's login line
};

void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class MailhostCheckTest : public MailhostRun, public ::testing::TestWithParam<CheckCase> {};

TEST_P(MailhostCheckTest, ReportsTheOffersTlsAndLoginWithoutSendingMail)
{
    const CheckCase& c = GetParam();
    // The relay refuses a login outside TLS, so a report of "works" also shows that the session
    // was upgraded first.
    const auto peer = StartRelay("starttls", true);
    ASSERT_TRUE(peer);

    Set("Server Name", "localhost");
    Set("Server Port", std::to_string(peer->Port()));
    Set("Authentication Type", c.authType);
    Set("User Name", kUser);
    Set("Password", c.password);

    // The option may stand after the command, like every global one.
    const test::ProgramRun run = Mailhost({"check", "--verbose"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find("reached: yes\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("    AUTH LOGIN PLAIN\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("    SIZE "), std::string::npos) << run.out;
    // The minor version is left open, so the test holds whichever TLS 1.x the two sides agree on.
    EXPECT_NE(run.out.find("TLS:     TLSv1."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", certificate verified\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string("login:   ") + c.login + "\n"), std::string::npos) << run.out;
    // The dialogue: STARTTLS went out, and the plaintext offer listed it.
    EXPECT_NE(run.err.find("< 250-STARTTLS\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("> STARTTLS\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("> QUIT\n"), std::string::npos) << run.err;
    // No MAIL FROM in the dialogue and no envelope at the server, checked at the end, together
    // show that the check stopped before a transaction.
    EXPECT_EQ(run.err.find("MAIL FROM"), std::string::npos) << run.err;
    // The PLAIN form needs a search of its own. The password starts at byte 20 of it, after 9 + 1
    // + 9 + 1 bytes, and Base64 works in groups of three, so the password encoded alone would not
    // turn up inside the encoded whole.
    const std::string plain = Base64Encode(std::string(kUser) + '\0' + kUser + '\0' + c.password, false);
    // Every form is searched for whichever mechanism the case uses, in the report as well as in
    // the dialogue. A wrong password counts as a secret too.
    for (const std::string& secret : {std::string(kUser), std::string(c.password), Base64Encode(kUser, false),
                                      Base64Encode(c.password, false), plain}) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
    }
    // The report on stdout just says "failed"; the server's code has to appear on stderr.
    if (c.status != 0) {
        EXPECT_NE(run.err.find("mailhost: the check failed: 535 "), std::string::npos) << run.err;
    }
    EXPECT_TRUE(peer->Envelope().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Logins, MailhostCheckTest,
    ::testing::Values(CheckCase{"LoginWorks", "1", kPassword, 0, "works"},
                      CheckCase{"PlainWorks", "2", kPassword, 0, "works"},
                      CheckCase{"WrongPassword", "1", "Not-The-Pass-9", 1, "failed"}),
    [](const auto& info) { return std::string(info.param.name); });

class MailhostVerboseTest : public MailhostRun, public ::testing::Test {};

// A certificate for another name: TLS does not come up, so no login is
// tried, and check says what to change.
TEST_F(MailhostVerboseTest, CheckReportsACertificateForAnotherName)
{
    // Set up by hand, because StartRelay issues its certificate for localhost.
    test::TestCertificates certificates(scratch_.Path());
    ASSERT_TRUE(certificates.Error().empty()) << certificates.Error();
    // Signed by the CA that SSL_CERT_FILE points to, so the chain verifies and the name is the one
    // thing wrong. An unknown CA would fail for a different reason and prove nothing about names.
    ASSERT_TRUE(certificates.IssueServer("other.test", "DNS:other.test")) << certificates.Error();
    test::AiosmtpdOptions options;
    options.auth = std::string(kUser) + ":" + kPassword;
    options.tls = "starttls";
    options.certFile = certificates.CertFile("other.test");
    options.keyFile = certificates.KeyFile("other.test");
    test::AiosmtpdPeer peer(scratch_.Path() + "/mail", options);
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    Set("Server Name", "localhost");
    Set("Server Port", std::to_string(peer.Port()));
    Set("Authentication Type", "2");
    Set("User Name", kUser);
    Set("Password", kPassword);

    const test::ProgramRun run = Mailhost({"check", "--verbose"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("TLS:     offered, but it did not come up\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("login:   not tried\n"), std::string::npos) << run.out;
    // The match ends at the colon because what follows is the detail of the handshake error, whose
    // wording this test leaves open.
    EXPECT_NE(run.err.find("the check failed: 554 Transaction failed: TLS handshake error: "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("must verify for \"Server Name\""), std::string::npos) << run.err;
    // This passes when the text is absent, so it has to keep the spelling the dialogue really
    // uses. The send test below expects "> auth LOGIN" and would show a change of case.
    EXPECT_EQ(run.err.find("> auth"), std::string::npos) << run.err;
}

// The delivery thread's dialogue reaches the terminal too: the login masked,
// the message only as its size.
TEST_F(MailhostVerboseTest, SendShowsTheDialogueButNotTheMessageOrTheLogin)
{
    test::AiosmtpdOptions options;
    options.auth = std::string(kUser) + ":" + kPassword;
    // No certificate is made in this test, so ca.pem doesn't exist here and the dialogue runs
    // without TLS.
    test::AiosmtpdPeer peer(scratch_.Path() + "/mail", options);
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    Set("Use Send Mailer", "true");
    Set("Server Name", "127.0.0.1");
    Set("Server Port", std::to_string(peer.Port()));
    Set("Authentication Type", "1");
    Set("User Name", kUser);
    Set("Password", kPassword);

    // The global option stands before the command here and after it in the check tests, so both
    // positions are covered.
    const test::ProgramRun run =
        Mailhost({"--verbose", "send", "--to", "to@example.org", "--body", "a body for nobody's eyes", "--wait", "30"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string data = peer.Data();
    // Data is empty while there is no complete record. Stopping here keeps the size check below
    // from looking for a message of 0 bytes.
    ASSERT_FALSE(data.empty());
    EXPECT_NE(run.err.find("> [message: " + std::to_string(data.size()) + " bytes]\n"), std::string::npos)
        << run.err;
    // Matching across the line break shows that the server's challenge follows the command
    // directly, with no user name between them.
    EXPECT_NE(run.err.find("> auth LOGIN\n< 334 "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("> RCPT TO:<to@example.org>\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("nobody's eyes"), std::string::npos) << run.err;
    // Authentication type 1 sends user and password separately, so there is no combined PLAIN
    // string to look for.
    for (const std::string& secret : {std::string(kUser), std::string(kPassword), Base64Encode(kUser, false),
                                      Base64Encode(kPassword, false)})
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace mailagent
