// Token logins through mailhost against real peers: the tests' own OAuth
// 2.0 provider over HTTPS and aiosmtpd taking XOAUTH2 and OAUTHBEARER with
// only the current access token, under STARTTLS. First sign-in by device
// code and by browser (the test plays the browser), a batch across token
// expiries, a refused token replaced once, a dead refresh token, and the
// "Password Command" for LOGIN and for XOAUTH2. No token, refresh token or
// password appears in any output, log or trace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_oauth_support.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;

// The user in the settings and the one the relay expects along with a token; the two have to agree
// for a login to be accepted.
constexpr const char* kUser = "user@example.com";
constexpr auto kRunLimit = 90s;

// mailhost runs as a separate process, so the tests reach it through its environment, its settings
// commands and files in the scratch directory. The two servers are declared after scratch_ and are
// destroyed before it.
class OAuthMailhostTest : public ::testing::Test {
protected:
    // The provider with `options`, and aiosmtpd taking its tokens.
    void Start(const std::vector<std::string>& options, test::AiosmtpdOptions relay = {})
    {
        // The provider is started before the relay, which needs a certificate from the provider's
        // CA and the path of its state file.
        tokens_ = std::make_unique<test::TokenServer>(scratch_.Path(), options);
        ASSERT_EQ(tokens_->Error(), "");
        // The relay's certificate comes from the same CA as the provider's, so one SSL_CERT_FILE
        // vouches for both. The name has to match the "Server Name" set below.
        ASSERT_TRUE(tokens_->Certificates().IssueServer("localhost", "DNS:localhost,IP:127.0.0.1"));
        relay.tls = "starttls";
        relay.certFile = tokens_->Certificates().CertFile("localhost");
        relay.keyFile = tokens_->Certificates().KeyFile("localhost");
        relay.authRequireTls = true;
        // A relay with its own user and password keeps that kind of login. Otherwise it checks
        // tokens against the provider's state file and records its logins in LoginLog().
        if (relay.auth.empty()) {
            relay.oauthState = tokens_->StatePath();
            relay.oauthUser = kUser;
            relay.oauthLog = LoginLog();
        }
        relay_ = std::make_unique<test::AiosmtpdPeer>(scratch_.Path() + "/mail", relay);
        ASSERT_EQ(relay_->Error(), "");
        // From here on each Set runs mailhost, whose environment takes the CA file from tokens_,
        // so Set cannot be used before the provider exists.
        Set("Server Name", "localhost");
        Set("Server Port", std::to_string(relay_->Port()));
        Set("Send Mail From", "sender@example.com");
        Set("Use Send Mailer", "true");
        Set("Authentication Type", "xoauth2");
        Set("User Name", kUser);
        Set("OAuth Provider", "custom");
        Set("OAuth Client ID", "test-client");
        Set("OAuth Device Endpoint", tokens_->Url("/device"));
        Set("OAuth Authorization Endpoint", tokens_->Url("/authorize"));
        Set("OAuth Token Endpoint", tokens_->Url("/token"));
        Set("OAuth Scope", "https://mail.example/send offline_access");
    }

    std::vector<std::string> Environment() const
    {
        // Settings and state stay inside the scratch directory, away from those of the user
        // running the tests. The empty DISPLAY leaves no X display to open a browser on.
        return {"XDG_CONFIG_HOME=" + scratch_.Path() + "/config", "XDG_STATE_HOME=" + scratch_.Path() + "/state",
                "SSL_CERT_FILE=" + tokens_->CaFile(), "DISPLAY="};
    }

    // Runs mailhost to its end and keeps its output for the later search for secrets. A run that
    // overlaps another needs its own `runDir`, since the captured output is written to files
    // there.
    test::ProgramRun Mailhost(const std::vector<std::string>& arguments, const std::string& input = {},
                              const std::string& runDir = {})
    {
        std::vector<std::string> argv{std::string(MAILAGENT_BIN_DIR) + "/mailhost", "--log", LogPath()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::string dir = runDir.empty() ? scratch_.Path() : runDir;
        test::ProgramRun run = test::RunCapturing(argv, Environment(), input, dir, kRunLimit);
        // outputs_ has no lock. A test that calls this from another thread has to wait for that
        // call to end before it makes the next one.
        outputs_ += run.out + run.err;
        return run;
    }

    void Set(const std::string& name, const std::string& value)
    {
        // The setting goes in through the command line, so it lands in the store that the later
        // mailhost runs read.
        const test::ProgramRun run = Mailhost({"settings", "set", name, value});
        ASSERT_TRUE(run.exited && run.status == 0) << name << ": " << run.err;
    }

    std::string LogPath() const { return scratch_.Path() + "/agent.log"; }
    std::string LoginLog() const { return scratch_.Path() + "/logins.jsonl"; }

    // The relay writes one JSON object per line. A log file that does not exist yields no lines,
    // so an empty result means that no login was recorded.
    std::vector<nlohmann::json> Logins() const
    {
        std::vector<nlohmann::json> logins;
        std::ifstream in(LoginLog());
        for (std::string line; std::getline(in, line);)
            logins.push_back(nlohmann::json::parse(line));
        return logins;
    }

    void SignInByDeviceCode()
    {
        // Nobody enters the code here: the provider grants the sign-in by itself after the number
        // of pending answers given by --pending.
        const test::ProgramRun login = Mailhost({"login"});
        ASSERT_TRUE(login.exited && login.status == 0) << login.out << login.err;
    }

    // Every token the provider ever gave, refresh tokens included, and the
    // store's sealed contents, are absent from every output, the log and
    // the store file.
    void ExpectNoSecretShown()
    {
        // Call this at the end of a test, because it searches just the output gathered so far.
        // Output from runs that did not go through Mailhost() is not in outputs_.
        const nlohmann::json state = tokens_->State();
        std::vector<std::string> secrets;
        // The keys of access_expiry are the beginnings of access tokens and are searched for as
        // they stand. Refresh tokens are cut to 16 characters, so one printed in shortened form is
        // found too.
        for (const auto& prefix : state["access_expiry"].items())
            secrets.push_back(prefix.key());
        for (const auto& refresh : state["refresh_tokens"])
            secrets.push_back(refresh.get<std::string>().substr(0, 16));
        const std::string shown = outputs_ + test::ReadFile(LogPath());
        const std::string store = test::ReadFile(scratch_.Path() + "/config/mailagent/settings.db");
        for (const std::string& secret : secrets) {
            // The messages leave out the secret itself, so a failing test does not print it
            // either.
            EXPECT_EQ(shown.find(secret), std::string::npos) << "a token was shown";
            EXPECT_EQ(store.find(secret), std::string::npos) << "a token was stored in the clear";
        }
    }

    test::ScratchDir scratch_;
    std::unique_ptr<test::TokenServer> tokens_;
    std::unique_ptr<test::AiosmtpdPeer> relay_;
    std::string outputs_;
};

TEST_F(OAuthMailhostTest, DeviceCodeSignInThenBothMechanismsDeliver)
{
    Start({"--pending", "1"});
    const test::ProgramRun login = Mailhost({"login"});
    ASSERT_TRUE(login.exited);
    EXPECT_EQ(login.status, 0) << login.err;
    // The type is already xoauth2, so the note about a type that does not use the token must not
    // appear.
    EXPECT_EQ(login.err.find("does not use the token"), std::string::npos) << login.err;
    EXPECT_NE(login.out.find("open https://127.0.0.1/devicelogin in a browser and enter the code WDJB-MJHT"),
              std::string::npos)
        << login.out;
    EXPECT_NE(login.out.find("Signed in"), std::string::npos) << login.out;

    const test::ProgramRun check = Mailhost({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("method:  xoauth2 (3)"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("token:   stored, ends "), std::string::npos) << check.out;
    // check tries a refresh and a login for real, and the login counts among those expected below.
    EXPECT_NE(check.out.find("refresh: works"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("login:   works"), std::string::npos) << check.out;

    for (const char* mechanism : {"xoauth2", "oauthbearer"}) {
        Set("Authentication Type", mechanism);
        const test::ProgramRun mail = Mailhost({"--verbose", "test-mail", "--to", "to@example.org"});
        EXPECT_EQ(mail.status, 0) << mail.out << mail.err;
        // rfind with position 0 matches at the very start only, so the output has to begin with
        // the server's 250 reply.
        EXPECT_EQ(mail.out.rfind("250 ", 0), 0u) << mail.out;
        const std::string upper = mechanism == std::string("xoauth2") ? "XOAUTH2" : "OAUTHBEARER";
        // The trace names the mechanism but shows asterisks where the token would be.
        EXPECT_NE(mail.err.find("auth " + upper + " ********"), std::string::npos) << mail.err;
    }
    const auto logins = Logins();
    // One login comes from check and one from each of the two test mails, in that order. The last
    // is therefore the OAUTHBEARER one.
    ASSERT_EQ(logins.size(), 3u);
    for (const auto& entry : logins) {
        EXPECT_TRUE(entry["accepted"].get<bool>());
        // The full length shows that a long token reaches the relay without being cut.
        EXPECT_EQ(entry["token_length"], 2500);
    }
    EXPECT_EQ(logins[2]["mechanism"], "OAUTHBEARER");
    // OAUTHBEARER carries the host and port inside its message, which XOAUTH2 does not, so they
    // can be checked for this entry.
    EXPECT_EQ(logins[2]["host"], "localhost");
    EXPECT_EQ(logins[2]["port"], std::to_string(relay_->Port()));

    const test::ProgramRun logout = Mailhost({"logout"});
    EXPECT_EQ(logout.status, 0) << logout.err;
    const test::ProgramRun after = Mailhost({"check"});
    EXPECT_NE(after.status, 0);
    // After logout there is no token to log in with: check fails and names the command for a new
    // sign-in.
    EXPECT_NE(after.out.find("token:   none stored"), std::string::npos) << after.out;
    EXPECT_NE(after.err.find("mailhost login"), std::string::npos) << after.err;
    ExpectNoSecretShown();
}

TEST_F(OAuthMailhostTest, BrowserSignInWithTheTestAsTheBrowser)
{
    Start({});
    // Signed in while the type is still a password's: the note says what to set.
    Set("Authentication Type", "plain");
    const std::string runDir = scratch_.Path() + "/login-run";
    std::filesystem::create_directories(runDir);
    // login waits for the browser, so it runs on another thread with a directory of its own, where
    // the test can read its output while it is still running. No other Mailhost call is made until
    // login.get() returns.
    auto login = std::async(std::launch::async, [&] { return Mailhost({"login", "--browser"}, {}, runDir); });
    std::string url;
    // Looks up to 400 times with 25 ms between, about 10 s, and stops as soon as the address is
    // found.
    for (int i = 0; i < 400 && url.empty(); ++i) {
        std::this_thread::sleep_for(25ms);
        const std::string out = test::ReadFile(runDir + "/stdout");
        // `at` is the newline before the address, which thus starts at `at + 1`. The second
        // newline is required as well, since the file may be read while the line is half written.
        const std::size_t at = out.find("\nhttps://");
        if (at != std::string::npos && out.find('\n', at + 1) != std::string::npos)
            url = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    }
    ASSERT_FALSE(url.empty()) << test::ReadFile(runDir + "/stdout");
    // The page is left on standard output here, so the text the user would see at the end can be
    // checked.
    const test::ProgramRun browser =
        test::RunCapturing({"/usr/bin/curl", "--silent", "--location", "--max-time", "10", "--cacert",
                            tokens_->CaFile(), url},
                           {}, "", scratch_.Path(), 15s);
    EXPECT_NE(browser.out.find("Signed in"), std::string::npos) << browser.out;
    const test::ProgramRun done = login.get();
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(tokens_->State()["grants"], nlohmann::json::array({"authorization_code"}));
    EXPECT_NE(done.err.find("\"Authentication Type\" is plain (2), which does not use the token"), std::string::npos)
        << done.err;
    Set("Authentication Type", "xoauth2");
    // The token from the earlier sign-in is used once the type is changed; no second sign-in is
    // needed.
    const test::ProgramRun mail = Mailhost({"test-mail", "--to", "to@example.org"});
    EXPECT_EQ(mail.status, 0) << mail.out << mail.err;
    ExpectNoSecretShown();
}

// 200 messages over 4 connections while tokens end every 3 s (seen from the
// agent's 5-minute margin): each is delivered, each end brings one refresh,
// and each connection logs in once per token.
TEST_F(OAuthMailhostTest, ABatchOutlivesTwoTokens)
{
    test::AiosmtpdOptions relay;
    // 200 messages over 4 connections take 12.5 s: a refresh falls 3 to 4 s
    // after its token was given (whole seconds), so at least two fall in.
    relay.dataDelay = 0.25;
    // The 300 s added to the announced lifetime cancel the agent's five-minute margin: 3 + 300 -
    // 300 leaves 3 s before a token is due for refresh.
    Start({"--lifetime", "3", "--expires-extra", "300", "--pending", "0"}, relay);
    Set("Connections", "4");
    SignInByDeviceCode();
    std::string batch;
    // One JSON object per line, as the batch is read from standard input.
    for (int i = 0; i < 200; ++i)
        batch += R"({"to": "to@example.org", "subject": "message )" + std::to_string(i) + R"(", "body": "hi"})" "\n";
    const auto started = std::chrono::steady_clock::now();
    const test::ProgramRun send = Mailhost({"send", "--batch", "-", "--wait", "120"}, batch);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(send.status, 0) << send.out << send.err;
    // Envelope 200 exists and 201 does not, so the relay took 200 messages: none is missing and
    // none was sent twice.
    EXPECT_FALSE(relay_->Envelope(200).empty());
    EXPECT_TRUE(relay_->Envelope(201).empty());
    const int refreshes = tokens_->State()["refreshes"].get<int>();
    // A refresh falls at most 4 s after its token was given, so two of them need up to 8 s. A
    // shorter run could not prove the count below.
    EXPECT_GE(seconds, 8.0) << "the batch must span two token lives";
    EXPECT_GE(refreshes, 2);
    // At 12.5 s this allows 12.5 / 3 = 4, rounded down, plus one: five refreshes.
    EXPECT_LE(refreshes, static_cast<int>(seconds / 3.0) + 1) << "more than one refresh per token life";
    const std::string log = test::ReadFile(LogPath());
    int logged = 0;
    // Counts the log lines. The ++at moves past the start of the last match, without which the
    // search would find the same place forever.
    for (std::size_t at = 0; (at = log.find("refreshed the access token", at)) != std::string::npos; ++at)
        ++logged;
    EXPECT_EQ(logged, refreshes) << "each refresh is logged once";
    const auto logins = Logins();
    for (const auto& entry : logins)
        EXPECT_TRUE(entry["accepted"].get<bool>());
    // With four refreshes this allows 4 * 5 = 20 logins, far fewer than the 200 that a login per
    // message would bring.
    EXPECT_LE(logins.size(), static_cast<std::size_t>(4 * (refreshes + 1)))
        << "a login per message, not per connection";
    ExpectNoSecretShown();
}

// Each refresh rotates the refresh token, so a second process refreshing
// with the same one would be refused and take the sign-in for dead.
TEST_F(OAuthMailhostTest, ProcessesTakeTurnsAtTheRefresh)
{
    Start({"--pending", "0"});
    SignInByDeviceCode();
    std::vector<std::future<test::ProgramRun>> checks;
    for (int i = 0; i < 4; ++i) {
        const std::string runDir = scratch_.Path() + "/check-" + std::to_string(i);
        std::filesystem::create_directories(runDir);
        // Calls RunCapturing directly because outputs_ is not locked and these runs overlap. Each
        // gets a directory of its own, and the lambda copies the path since the loop variable is
        // gone by the time it is used.
        checks.push_back(std::async(std::launch::async, [this, runDir] {
            std::vector<std::string> argv{std::string(MAILAGENT_BIN_DIR) + "/mailhost", "check"};
            return test::RunCapturing(argv, Environment(), "", runDir, kRunLimit);
        }));
    }
    for (auto& check : checks) {
        const test::ProgramRun run = check.get();
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("refresh: works"), std::string::npos) << run.out << run.err;
    }
    // Each check refreshes once, even though the token is still good. No refresh error means that
    // each process used the refresh token left by the one before it.
    EXPECT_EQ(tokens_->State()["refreshes"], 4);
    EXPECT_EQ(tokens_->State()["refresh_errors"], 0);
}

TEST_F(OAuthMailhostTest, ARefusedFreshTokenIsReplacedOnceOnANewConnection)
{
    test::AiosmtpdOptions relay;
    // The relay turns down the first login although the token is valid at the provider, so the
    // expiry time gives the agent no hint.
    relay.oauthRefuseFirst = 1;
    Start({"--pending", "0"}, relay);
    SignInByDeviceCode();
    const test::ProgramRun send =
        Mailhost({"send", "--to", "to@example.org", "--subject", "once more", "--body", "b", "--wait", "60"});
    EXPECT_EQ(send.status, 0) << send.out << send.err;
    EXPECT_EQ(tokens_->State()["refreshes"], 1);
    const auto logins = Logins();
    // One refused and one accepted login: the new token was tried once and the message went
    // through.
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_FALSE(logins[0]["accepted"].get<bool>());
    // The JSON challenge was answered with an empty line.
    EXPECT_EQ(logins[0]["answer"], "");
    EXPECT_TRUE(logins[1]["accepted"].get<bool>());
    EXPECT_NE(test::ReadFile(LogPath()).find("trying once more with a new one"), std::string::npos);
    ExpectNoSecretShown();
}

TEST_F(OAuthMailhostTest, ADeadRefreshTokenKeepsTheMessagesWaiting)
{
    // Every token is near its end from the start, and no refresh works.
    Start({"--lifetime", "0", "--expires-extra", "100", "--pending", "0", "--dead-refresh"});
    // The sign-in itself still succeeds, because --dead-refresh affects the refresh and not the
    // device code grant.
    SignInByDeviceCode();
    const test::ProgramRun send =
        Mailhost({"send", "--to", "to@example.org", "--subject", "waits", "--body", "b", "--wait", "5"});
    // The message is not delivered within the 5 s of --wait, so send reports failure, but the
    // message stays in the queue, as shown below.
    EXPECT_EQ(send.status, 1) << send.out << send.err;
    const std::string log = test::ReadFile(LogPath());
    EXPECT_NE(log.find("sign in again: mailhost login"), std::string::npos) << log;
    EXPECT_NE(log.find("messages wait"), std::string::npos) << log;
    const test::ProgramRun queue = Mailhost({"queue", "--json"});
    EXPECT_NE(queue.out.find("waits"), std::string::npos) << queue.out;
    EXPECT_TRUE(relay_->Envelope(1).empty());
    const test::ProgramRun check = Mailhost({"check"});
    EXPECT_NE(check.status, 0);
    EXPECT_NE(check.out.find("refresh: failed"), std::string::npos) << check.out;
    EXPECT_NE(check.err.find("sign in again: mailhost login"), std::string::npos) << check.err;
    // The stored token has under five minutes left and could not be renewed, so it is not offered
    // to the relay.
    EXPECT_TRUE(Logins().empty()) << "no login was tried with a dead sign-in";
    ExpectNoSecretShown();
}

TEST_F(OAuthMailhostTest, APasswordCommandGivesTheAccessToken)
{
    const std::string tokenFile = scratch_.Path() + "/helper-token";
    Start({"--initial-access-file", tokenFile});
    // The provider has written an access token to this file. The command's output takes the place
    // of a stored sign-in, and the single quotes keep the path one word in the shell.
    Set("Password Command", "cat '" + tokenFile + "'");
    const test::ProgramRun mail = Mailhost({"--verbose", "test-mail", "--to", "to@example.org"});
    EXPECT_EQ(mail.status, 0) << mail.out << mail.err;
    const auto logins = Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0]["accepted"].get<bool>());
    // An empty list of grants shows that the token came from the command and not from the
    // provider's sign-in.
    EXPECT_EQ(tokens_->State()["grants"], nlohmann::json::array()) << "no sign-in was needed";
    // The first 40 characters identify the token and leave out a line break at the end of the
    // file.
    const std::string token = test::ReadFile(tokenFile).substr(0, 40);
    EXPECT_EQ((outputs_ + test::ReadFile(LogPath())).find(token), std::string::npos);
}

TEST_F(OAuthMailhostTest, APasswordCommandGivesThePasswordForLogin)
{
    test::AiosmtpdOptions relay;
    // User and password are separated by a colon. As `auth` is not empty, Start leaves out the
    // token checks of the relay.
    relay.auth = "login.user:From-The-Keyring-9";
    Start({}, relay);
    // These settings have to follow Start, which sets xoauth2 and the other user name.
    Set("Authentication Type", "login");
    Set("User Name", "login.user");
    // The command prints two lines, and the relay accepts the first one alone. The login succeeds
    // only if the rest of the output is left out.
    Set("Password Command", "printf '%s\\n' From-The-Keyring-9 second-line");
    const test::ProgramRun mail = Mailhost({"--verbose", "test-mail", "--to", "to@example.org"});
    EXPECT_EQ(mail.status, 0) << mail.out << mail.err;
    EXPECT_EQ(outputs_.find("From-The-Keyring-9"), std::string::npos);
}

TEST_F(OAuthMailhostTest, APasswordCommandThatFailsOrHangsIsAFailedLogin)
{
    Start({});
    // `reason` has to appear in the output of test-mail, and `within` bounds the run, so a hanging
    // command cannot hold it for its full length.
    struct Case {
        std::string command;
        std::string reason;
        std::chrono::seconds within;
    };
    const std::vector<Case> cases{
        {"echo 'pass: mail/work is not in the password store' >&2; exit 1",
         "exit status 1: pass: mail/work is not in the password store", 10s},
        {"sleep 60", "did not finish within 10 s", 20s},
    };
    for (const Case& c : cases) {
        // Overwrites the command of the case before; the provider and the relay serve both cases.
        Set("Password Command", c.command);
        const auto started = std::chrono::steady_clock::now();
        const test::ProgramRun mail = Mailhost({"test-mail", "--to", "to@example.org"});
        // The second command would sleep for 60 s. It is given up after 10 s, and the bound of 20
        // s leaves time for the rest of the run.
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.within);
        EXPECT_NE(mail.status, 0);
        EXPECT_NE(mail.out.find(c.reason), std::string::npos) << mail.out << mail.err;
    }
    // Without a token from the command there is nothing to log in with, so the relay has no
    // attempt on record.
    EXPECT_TRUE(Logins().empty());
}

}  // namespace
}  // namespace mailagent
