// The sign-in against the tests' own provider over HTTPS: the device flow
// with its pending, slow_down, denied and expired answers; the browser flow
// with PKCE and a loopback redirect, the test playing the browser; refresh
// with rotating refresh tokens, one at a time however many ask; a dead
// refresh token; and a server certificate nobody vouches for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceFlow.h"
#include "HttpsPost.h"
#include "LoopbackFlow.h"
#include "MailSettings.h"
#include "OAuthProvider.h"
#include "Registry.h"
#include "TokenKeeper.h"
#include "TokenStore.h"
#include "test_oauth_support.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using oauth::OAuthConfig;

// Access tokens issued by the provider have this length, so a size check tells an issued token
// from the short ones the tests store by hand, such as "still-good".
constexpr std::size_t kTokenLength = 2500;

// A Registry is given back through Object::Destruct instead of delete, so the unique_ptr needs its
// own deleter. unique_ptr does not call it for a null pointer.
struct StoreCloser {
    void operator()(Registry* store) const { Object::Destruct(store); }
};
using StorePtr = std::unique_ptr<Registry, StoreCloser>;

// Gathers what a sign-in tells the user. In the browser test the sign-in writes from its own
// thread while the test reads, so both sides go through the mutex.
class Lines {
public:
    // The callback captures `this`, so the Lines object has to outlive every copy of it, including
    // one held by a sign-in still running on another thread.
    oauth::Tell Teller()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    // Hands out a copy made under the lock, so a caller can walk the lines while new ones arrive.
    std::vector<std::string> Taken()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Takes no lock of its own: Taken() locks the mutex, and a std::mutex held here as well would
    // deadlock.
    std::string All()
    {
        std::string all;
        for (const std::string& line : Taken())
            all += line + "\n";
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The environment variables and the process-wide TokenKeeper outlive a single test, so Start sets
// them up afresh and TearDown clears them. server_ is declared after scratch_ and is therefore
// destroyed first, while the directory it was given still exists.
class OAuthFlowTest : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& options)
    {
        // The server comes first because the certificate variable and the endpoint settings below
        // are built from its CA file and addresses.
        server_ = std::make_unique<test::TokenServer>(scratch_.Path(), options);
        ASSERT_EQ(server_->Error(), "");
        ::setenv("SSL_CERT_FILE", server_->CaFile().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (scratch_.Path() + "/config").c_str(), 1);
        // One keeper serves the whole process, so what it holds from an earlier test has to go
        // before this test's settings and tokens are written.
        oauth::TokenKeeper::Process().Forget();
        StorePtr store = Open();
        ASSERT_TRUE(store);
        // With "custom" the endpoints and the scope come from the settings written below, which
        // points the flows at the local server.
        store->WriteString(kOAuthProviderSetting, "custom");
        store->WriteString(kOAuthClientIdSetting, "test-client");
        store->WriteString(kOAuthDeviceEndpointSetting, server_->Url("/device").c_str());
        store->WriteString(kOAuthAuthorizationEndpointSetting, server_->Url("/authorize").c_str());
        store->WriteString(kOAuthTokenEndpointSetting, server_->Url("/token").c_str());
        store->WriteString(kOAuthScopeSetting, "https://mail.example/send offline_access");
    }
    void TearDown() override
    {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("XDG_CONFIG_HOME");
        oauth::TokenKeeper::Process().Forget();
    }
    // Opens a new handle on the same settings at each call. Tests write through one handle and
    // expect the keeper to see the change, so a handle used in a single expression is released at
    // the end of that statement.
    StorePtr Open() { return StorePtr(Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr)); }
    // A configuration that cannot be read is recorded as a failure with its reason, and an empty
    // one is returned, so no test dereferences an empty optional.
    OAuthConfig Config()
    {
        StorePtr store = Open();
        std::string problem;
        const auto config = oauth::ReadOAuthConfig(*store, problem);
        EXPECT_TRUE(config.has_value()) << problem;
        return config.value_or(OAuthConfig{});
    }
    // Stores a sign-in whose access token has `left` seconds to live.
    void StoreTokens(const std::string& access, std::time_t left, const std::string& refresh)
    {
        StorePtr store = Open();
        // The end is stored as an absolute time. A negative `left` puts it in the past: -10 gives
        // a token that ended ten seconds ago and has to be refreshed before use.
        ASSERT_TRUE(oauth::WriteTokens(*store, {access, std::time(nullptr) + left, refresh}));
    }

    test::ScratchDir scratch_;
    std::unique_ptr<test::TokenServer> server_;
};

TEST_F(OAuthFlowTest, DeviceFlowTellsTheCodeAndPollsAtTheGivenInterval)
{
    Start({"--pending", "2", "--interval", "1"});
    Lines lines;
    const oauth::SignInResult result = oauth::SignInWithDeviceCode(Config(), lines.Teller());
    ASSERT_TRUE(result.signedIn) << result.problem;
    EXPECT_EQ(result.tokens.accessToken.size(), kTokenLength);
    EXPECT_FALSE(result.tokens.refreshToken.empty());
    EXPECT_GT(result.tokens.expiresAt, std::time(nullptr));
    const std::string told = lines.All();
    EXPECT_NE(told.find("https://127.0.0.1/devicelogin"), std::string::npos) << told;
    EXPECT_NE(told.find("WDJB-MJHT"), std::string::npos) << told;
    // The user is shown the address and the code, but the access token must not turn up among the
    // told lines.
    EXPECT_EQ(told.find(result.tokens.accessToken), std::string::npos);
    const auto polls = server_->State()["polls"];
    // Two pending answers and then the token make three polls.
    ASSERT_EQ(polls.size(), 3u);
    // The gaps are measured between the poll times the provider noted. The interval is 1 s, and
    // 0.9 leaves a little room for timer and clock jitter.
    for (std::size_t i = 1; i < polls.size(); ++i)
        EXPECT_GE(polls[i].get<double>() - polls[i - 1].get<double>(), 0.9);
}

TEST_F(OAuthFlowTest, DeviceFlowWaitsLongerAfterSlowDown)
{
    Start({"--slow-down", "1", "--pending", "0", "--interval", "1"});
    Lines lines;
    const oauth::SignInResult result = oauth::SignInWithDeviceCode(Config(), lines.Teller());
    ASSERT_TRUE(result.signedIn) << result.problem;
    const auto polls = server_->State()["polls"];
    // One slow_down and then the token make two polls. The gap should be 1 + 5 = 6 s, checked
    // below as 5.9 to allow for jitter.
    ASSERT_EQ(polls.size(), 2u);
    // RFC 8628 3.5: every slow_down adds 5 s to the interval.
    EXPECT_GE(polls[1].get<double>() - polls[0].get<double>(), 5.9);
}

TEST_F(OAuthFlowTest, DeviceFlowEndsOnEveryRefusal)
{
    // `problem` is a fragment looked for in the sign-in's message, not the whole text.
    struct Case {
        std::vector<std::string> options;
        std::string problem;
    };
    const std::vector<Case> cases{
        {{"--device-outcome", "denied", "--pending", "0"}, "declined"},
        {{"--device-outcome", "expired", "--pending", "0"}, "expired"},
        // The code's own lifetime ends the polling without any answer saying so.
        {{"--pending", "1000", "--device-lifetime", "3"}, "expired"},
    };
    for (const Case& c : cases) {
        Start(c.options);
        Lines lines;
        const auto started = std::chrono::steady_clock::now();
        const oauth::SignInResult result = oauth::SignInWithDeviceCode(Config(), lines.Teller());
        EXPECT_FALSE(result.signedIn);
        EXPECT_NE(result.problem.find(c.problem), std::string::npos) << result.problem;
        // The bound matters most for the last case, where a thousand pending answers would keep
        // the polling going long after the code's 3 s lifetime.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // Ends this provider before the next Start. There make_unique builds the new server before
        // the assignment destroys the old one, so without this two servers would share the scratch
        // directory for a moment.
        server_.reset();
    }
}

// Plays the browser: visits the authorization address, which redirects to
// the loopback listener with the code.
int VisitLikeABrowser(const std::string& url, const std::string& caFile, const std::string& dir)
{
    // The page goes to /dev/null, so standard output holds just the status of the last response
    // after redirects. curl's own limit of 10 s is shorter than the 15 s given to the run, so curl
    // normally ends by itself.
    const test::ProgramRun run = test::RunCapturing(
        {"/usr/bin/curl", "--silent", "--location", "--max-time", "10", "--cacert", caFile,
         "--output", "/dev/null", "--write-out", "%{http_code}", url},
        {}, "", dir, 15s);
    // Without --fail, curl exits with 0 for an HTTP error too, so a 400 comes back as 400. A
    // result of -1 means that curl did not finish or got no proper response, for example because
    // the connection failed.
    return run.exited && run.status == 0 ? std::atoi(run.out.c_str()) : -1;
}

std::string FindUrl(Lines& lines)
{
    for (int i = 0; i < 200; ++i) {
        for (const std::string& line : lines.Taken()) {
            if (line.starts_with("https://"))
                return line;
        }
        std::this_thread::sleep_for(25ms);
    }
    return {};
}

TEST_F(OAuthFlowTest, BrowserFlowExchangesTheCodeWithItsVerifier)
{
    Start({});
    Lines lines;
    const OAuthConfig config = Config();
    // The sign-in blocks until the browser comes back, so it runs on its own thread while the test
    // plays the browser. The future is declared after `lines` and `config`: if an assertion leaves
    // the test early, its destructor waits for the thread before those two are destroyed.
    auto flow = std::async(std::launch::async, [&] {
        return oauth::SignInWithBrowser(config, lines.Teller(), {20s, false});
    });
    const std::string url = FindUrl(lines);
    ASSERT_FALSE(url.empty()) << lines.All();
    EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos);
    EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << url;
    // Another state first: answered and ignored, the sign-in goes on.
    const std::size_t redirect = url.find("redirect_uri=") + 13;
    std::string loopback = url.substr(redirect, url.find('&', redirect) - redirect);
    for (const auto& [from, to] : {std::pair{"%3A", ":"}, std::pair{"%2F", "/"}}) {
        for (std::size_t at; (at = loopback.find(from)) != std::string::npos;)
            loopback.replace(at, 3, to);
    }
    EXPECT_EQ(VisitLikeABrowser(loopback + "?code=forged&state=wrong", server_->CaFile(), scratch_.Path()), 400);
    EXPECT_EQ(VisitLikeABrowser(url, server_->CaFile(), scratch_.Path()), 200);
    const oauth::SignInResult result = flow.get();
    ASSERT_TRUE(result.signedIn) << result.problem;
    EXPECT_EQ(result.tokens.accessToken.size(), kTokenLength);
    // A single grant stands in the provider's record: the exchange of the real code, not of the
    // one sent with the wrong state.
    EXPECT_EQ(server_->State()["grants"], nlohmann::json::array({"authorization_code"}));
    EXPECT_TRUE(server_->State()["bad_requests"].empty()) << server_->State().dump();
}

TEST_F(OAuthFlowTest, BrowserFlowGivesUpWhenTheBrowserNeverComesBack)
{
    Start({});
    Lines lines;
    const auto started = std::chrono::steady_clock::now();
    // Nobody visits the address, so the 2 s limit has to end the wait. The 5 s bound below shows
    // that it did.
    const oauth::SignInResult result = oauth::SignInWithBrowser(Config(), lines.Teller(), {2s, false});
    EXPECT_FALSE(result.signedIn);
    EXPECT_NE(result.problem.find("did not come back"), std::string::npos) << result.problem;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifier)
{
    // RFC 7636 Appendix B.
    EXPECT_EQ(oauth::ChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::string verifier = oauth::RandomUrlText(32);
    // 32 bytes in unpadded base64url take 43 characters: 256 bits at 6 bits each is 42.67, rounded
    // up. That is also the shortest verifier PKCE allows.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_NE(verifier, oauth::RandomUrlText(32));
}

TEST_F(OAuthFlowTest, AFreshTokenIsUsedAsItIs)
{
    Start({"--initial-refresh", "first-refresh"});
    // 3600 s is well above the five-minute margin under which a token is refreshed before use, so
    // the provider must not be asked.
    StoreTokens("still-good", 3600, "first-refresh");
    const oauth::AccessToken token = oauth::TokenKeeper::Process().Current(std::time(nullptr));
    EXPECT_EQ(token.fault, oauth::TokenFault::None);
    EXPECT_EQ(token.token, "still-good");
    EXPECT_EQ(server_->State()["refreshes"], 0);
}

TEST_F(OAuthFlowTest, OneRefreshServesEverySessionAndRotatesTheRefreshToken)
{
    Start({"--initial-refresh", "first-refresh", "--lifetime", "3600"});
    // Less than five minutes left: refreshed before use.
    StoreTokens("about-to-end", 200, "first-refresh");
    std::vector<std::future<oauth::AccessToken>> sessions;
    // Eight threads ask the one keeper at about the same time, all finding the same token with 200
    // s left.
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(std::async(std::launch::async, [] {
            return oauth::TokenKeeper::Process().Current(std::time(nullptr));
        }));
    }
    std::string token;
    for (auto& session : sessions) {
        const oauth::AccessToken got = session.get();
        ASSERT_EQ(got.fault, oauth::TokenFault::None) << got.problem;
        EXPECT_EQ(got.token.size(), kTokenLength);
        // The first token received becomes the measure for the rest: all eight sessions must get
        // the same one.
        token = token.empty() ? got.token : token;
        EXPECT_EQ(got.token, token);
    }
    const nlohmann::json state = server_->State();
    EXPECT_EQ(state["refreshes"], 1);
    // The old refresh token is dead at the provider; the store holds the new one.
    ASSERT_EQ(state["refresh_tokens"].size(), 1u);
    const auto stored = oauth::ReadTokens(*Open());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->refreshToken, state["refresh_tokens"][0].get<std::string>());
    EXPECT_EQ(stored->accessToken, token);
    // The provider grants 3600 s, so an end more than 3000 s away proves that the new expiry was
    // stored and not the old 200 s.
    EXPECT_GT(stored->expiresAt, std::time(nullptr) + 3000);
    // The token store is sealed: the tokens are not in the file as text.
    const std::string file = test::ReadFile(Registry::StorePath());
    // The first 40 characters are enough: a token stored as text would contain them.
    EXPECT_EQ(file.find(token.substr(0, 40)), std::string::npos);
    EXPECT_EQ(file.find(stored->refreshToken), std::string::npos);
}

TEST_F(OAuthFlowTest, ARefusedTokenIsReplacedOnce)
{
    Start({"--initial-refresh", "first-refresh"});
    StoreTokens("refused-by-the-server", 3600, "first-refresh");
    // The second argument names the token that the mail server refused. By the clock it still has
    // an hour, so the refusal alone has to bring about the refresh.
    const oauth::AccessToken renewed =
        oauth::TokenKeeper::Process().Current(std::time(nullptr), "refused-by-the-server");
    ASSERT_EQ(renewed.fault, oauth::TokenFault::None) << renewed.problem;
    EXPECT_NE(renewed.token, "refused-by-the-server");
    // A second session that saw the same refusal takes the new token.
    const oauth::AccessToken again =
        oauth::TokenKeeper::Process().Current(std::time(nullptr), "refused-by-the-server");
    EXPECT_EQ(again.token, renewed.token);
    // In the second call the named token is no longer the current one, so the current one is
    // returned without another refresh.
    EXPECT_EQ(server_->State()["refreshes"], 1);
}

TEST_F(OAuthFlowTest, ADeadRefreshTokenAsksForANewSignIn)
{
    Start({"--dead-refresh"});
    StoreTokens("ended", -10, "dead-refresh");
    const oauth::AccessToken token = oauth::TokenKeeper::Process().Current(std::time(nullptr));
    EXPECT_EQ(token.fault, oauth::TokenFault::SignInAgain);
    EXPECT_NE(token.problem.find("sign in again: mailhost login"), std::string::npos) << token.problem;
    EXPECT_NE(token.problem.find("invalid_grant"), std::string::npos) << token.problem;
    // The stored refresh token is the text "dead-refresh", so this shows that the message does not
    // quote it.
    EXPECT_EQ(token.problem.find("dead-refresh"), std::string::npos);
    EXPECT_TRUE(token.token.empty());
}

TEST_F(OAuthFlowTest, AnEndpointOutOfReachIsNotAskedAgainForAMinute)
{
    Start({"--initial-refresh", "first-refresh"});
    StoreTokens("ended", -10, "first-refresh");
    // The provider is up, but a client ID other than the one it expects makes the refresh fail.
    // The keeper reports this as Unreachable, not as SignInAgain.
    Open()->WriteString(kOAuthClientIdSetting, "someone-else");
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(oauth::TokenKeeper::Process().Current(now).fault, oauth::TokenFault::Unreachable);
    // Mended, but not asked again within the minute: a queue does not wait
    // out a refresh per message.
    Open()->WriteString(kOAuthClientIdSetting, "test-client");
    // The time is an argument, so the test moves the clock by 30 s without sleeping. The failure
    // at `now` still holds.
    EXPECT_EQ(oauth::TokenKeeper::Process().Current(now + 30).fault, oauth::TokenFault::Unreachable);
    EXPECT_EQ(server_->State()["refreshes"], 0);
    // Once kUnreachableRetry has passed since the failure the keeper asks again, and the corrected
    // client ID is accepted.
    const oauth::AccessToken later = oauth::TokenKeeper::Process().Current(now + oauth::kUnreachableRetry);
    EXPECT_EQ(later.fault, oauth::TokenFault::None) << later.problem;
    EXPECT_EQ(server_->State()["refreshes"], 1);
}

TEST_F(OAuthFlowTest, NothingStoredIsNoSignIn)
{
    Start({});
    EXPECT_EQ(oauth::TokenKeeper::Process().Current(std::time(nullptr)).fault, oauth::TokenFault::NotSignedIn);
}

TEST_F(OAuthFlowTest, AServerCertificateNobodyVouchesForIsRefused)
{
    Start({});
    ::unsetenv("SSL_CERT_FILE");
    // Start set SSL_CERT_FILE, so it had to be unset after that call. Without it the test CA is
    // unknown, the handshake fails, and the reply carries an error in place of an answer.
    const oauth::HttpReply reply = oauth::PostForm(server_->Url("/token"), {{"client_id", "test-client"}});
    EXPECT_FALSE(reply.answered);
    EXPECT_FALSE(reply.error.empty());
    // Nor is plain HTTP, or anything but HTTPS.
    EXPECT_FALSE(oauth::PostForm("http://127.0.0.1:1/token", {}).answered);
    EXPECT_FALSE(oauth::PostForm("file:///etc/passwd", {}).answered);
}

TEST_F(OAuthFlowTest, AValueTheUserSetWinsOverThePreset)
{
    Start({});
    StorePtr store = Open();
    // The token endpoint set by Start is left in place on purpose: it must win over the preset,
    // while the three removed settings must fall back to it.
    store->WriteString(kOAuthProviderSetting, "microsoft");
    store->Remove(kOAuthDeviceEndpointSetting);
    store->Remove(kOAuthAuthorizationEndpointSetting);
    store->Remove(kOAuthScopeSetting);
    std::string problem;
    auto config = oauth::ReadOAuthConfig(*store, problem);
    ASSERT_TRUE(config.has_value()) << problem;
    EXPECT_EQ(config->deviceEndpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode");
    EXPECT_EQ(config->scope, "https://outlook.office.com/SMTP.Send offline_access");
    EXPECT_EQ(config->tokenEndpoint, server_->Url("/token"));
    store->WriteString(kOAuthProviderSetting, "google");
    config = oauth::ReadOAuthConfig(*store, problem);
    ASSERT_TRUE(config.has_value());
    // This preset has no device endpoint. The configuration is still valid, with the field empty.
    EXPECT_EQ(config->deviceEndpoint, "");
    EXPECT_EQ(config->scope, "https://mail.google.com/");
    store->WriteString(kOAuthProviderSetting, "yahoo");
    EXPECT_FALSE(oauth::ReadOAuthConfig(*store, problem).has_value());
    EXPECT_NE(problem.find("microsoft, google or custom"), std::string::npos);
    store->WriteString(kOAuthProviderSetting, "custom");
    store->Remove(kOAuthClientIdSetting);
    EXPECT_FALSE(oauth::ReadOAuthConfig(*store, problem).has_value());
}

}  // namespace
}  // namespace mailagent
