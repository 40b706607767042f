/*
 * Gives out an access token from the nearest source that has a usable one: memory, then the
 * settings store, then a refresh at the token endpoint. Current and RefreshNow hold mutex_
 * throughout, the network exchange included, and WithStoredTokens takes the lock between processes
 * before it reads the store. Refresh runs inside both and writes the new tokens to the store
 * first, then to cached_. Current does not look at the store while cached_ is fresh, so a sign-in
 * or sign-out in this process has to be followed by Forget.
 */
#include "TokenKeeper.h"

#include <memory>

#include "MailSettings.h"
#include "OAuthProvider.h"
#include "RefreshLock.h"
#include "SignInFlow.h"

namespace mailagent::oauth {
namespace {

struct StoreCloser {
    void operator()(Registry* store) const { Object::Destruct(store); }
};
using StorePtr = std::unique_ptr<Registry, StoreCloser>;

bool FreshEnough(const StoredTokens& tokens, std::time_t now)
{
    // With 300 seconds as the margin, a token ending at 1300 is fresh at 1000 and stale at 1001.
    // An unknown expiry of 0 lies far in the past and so counts as stale.
    return !tokens.accessToken.empty() && tokens.expiresAt - now >= kRefreshAhead;
}

AccessToken Given(const StoredTokens& tokens, bool refreshed)
{
    AccessToken token;
    token.token = tokens.accessToken;
    token.expiresAt = tokens.expiresAt;
    token.refreshed = refreshed;
    return token;
}

AccessToken Fault(TokenFault fault, std::string problem)
{
    AccessToken token;
    token.fault = fault;
    token.problem = std::move(problem);
    return token;
}

// Hands the stored tokens to `use` while this process has its turn at a
// refresh, so that two processes never spend one refresh token.
template <typename Use>
AccessToken WithStoredTokens(Use&& use)
{
    StorePtr store(Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr));
    if (!store)
        return Fault(TokenFault::NoStore, "the settings store cannot be opened");
    // Taken before the tokens are read: a process that waited here then sees what the other one
    // stored, not a refresh token already spent. The named object keeps the lock until `use` has
    // returned.
    const RefreshLock processes(Registry::StorePath());
    const std::optional<StoredTokens> stored = ReadTokens(*store);
    if (!stored)
        return Fault(TokenFault::NotSignedIn, "not signed in: run mailhost login");
    return use(*store, *stored);
}

}  // namespace

TokenKeeper& TokenKeeper::Process()
{
    static TokenKeeper keeper;
    return keeper;
}

void TokenKeeper::Forget()
{
    std::lock_guard lock(mutex_);
    cached_ = {};
    unreachableAt_ = 0;
}

AccessToken TokenKeeper::Current(std::time_t now, const std::string& refused)
{
    std::lock_guard lock(mutex_);
    // The second test holds back a token the server turned down although its time has not run out.
    // An empty `refused` excludes nothing, because a fresh token is not empty.
    if (FreshEnough(cached_, now) && cached_.accessToken != refused)
        return Given(cached_, false);
    // Another process (a sign-in, another agent) may have stored newer ones;
    // one that refreshes now is waited for.
    return WithStoredTokens([&](ARegistry& store, const StoredTokens& stored) {
        if (FreshEnough(stored, now) && stored.accessToken != refused) {
            cached_ = stored;
            return Given(cached_, false);
        }
        return Refresh(store, stored, now);
    });
}

AccessToken TokenKeeper::RefreshNow(std::time_t now)
{
    std::lock_guard lock(mutex_);
    return WithStoredTokens(
        [&](ARegistry& store, const StoredTokens& stored) { return Refresh(store, stored, now); });
}

AccessToken TokenKeeper::Refresh(ARegistry& store, const StoredTokens& stored, std::time_t now)
{
    if (stored.refreshToken.empty())
        return Fault(TokenFault::SignInAgain,
                     std::string("the access token has run out and there is no refresh token; ") +
                         kSignInAgainHint);
    // After a failure at 1000, calls from 1000 to 1059 get the remembered reason without touching
    // the network, and 1060 tries again. A clock set back to before the failure also tries again,
    // rather than waiting for the time to catch up.
    if (unreachableAt_ != 0 && now >= unreachableAt_ && now - unreachableAt_ < kUnreachableRetry)
        return Fault(TokenFault::Unreachable, unreachable_);
    std::string problem;
    const std::optional<OAuthConfig> config = ReadOAuthConfig(store, problem);
    if (!config)
        return Fault(TokenFault::Unconfigured, problem);
    FormFields fields = ClientFields(*config);
    fields.emplace_back("grant_type", "refresh_token");
    fields.emplace_back("refresh_token", stored.refreshToken);
    if (!config->scope.empty())
        fields.emplace_back("scope", config->scope);
    const TokenAnswer answer = ReadTokenAnswer(PostForm(config->tokenEndpoint, fields));
    if (answer.error == TokenError::InvalidGrant)
        return Fault(TokenFault::SignInAgain,
                     "the provider no longer accepts the sign-in (" + answer.text + "); " +
                         kSignInAgainHint);
    if (answer.error != TokenError::None) {
        unreachableAt_ = now;
        unreachable_ = "the token could not be refreshed: " + answer.text;
        return Fault(TokenFault::Unreachable, unreachable_);
    }
    unreachableAt_ = 0;
    const StoredTokens renewed = TokensOf(answer.grant, now, stored.refreshToken);
    // cached_ changes after the store has taken the new tokens, so memory does not get ahead of
    // what other processes read.
    if (!WriteTokens(store, renewed))
        return Fault(TokenFault::NoStore, "the refreshed token could not be stored");
    cached_ = renewed;
    return Given(cached_, true);
}

}  // namespace mailagent::oauth
