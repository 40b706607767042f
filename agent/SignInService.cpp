/*
 * Runs OAuth sign-in, sign-out and state queries against the settings store, which is opened anew
 * for each use. SignIn reads the configuration, runs the browser or device-code flow, stores the
 * tokens and then calls Forget on the process-wide TokenKeeper. The stop source is the state
 * shared between calls; the mutex guards it, so CancelSignIn can run on another thread while a
 * flow is waiting.
 */
#include "SignInService.h"

#include <ctime>
#include <memory>

#include "DeviceFlow.h"
#include "LoopbackFlow.h"
#include "MailSettings.h"
#include "OAuthProvider.h"
#include "Registry.h"
#include "TokenKeeper.h"
#include "TokenStore.h"

namespace mailagent {
namespace {

struct StoreCloser {
    void operator()(Registry* store) const { Object::Destruct(store); }
};
using StorePtr = std::unique_ptr<Registry, StoreCloser>;

StorePtr OpenStore()
{
    return StorePtr(Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr));
}

}  // namespace

HostObject* SignInService::QueryService(std::int32_t)
{
    return nullptr;
}

std::int32_t SignInService::Release()
{
    // Counts no references and deletes nothing: the object's lifetime is its owner's business.
    return 0;
}

std::int32_t SignInService::SignIn(std::int32_t how, ISignInPrompt& prompt, std::string& problem)
{
    std::optional<oauth::OAuthConfig> config;
    {
        // The inner scope closes the store before the flow starts, which may wait long for the
        // user.
        StorePtr store = OpenStore();
        if (!store) {
            problem = "the settings store cannot be opened";
            return -1;
        }
        config = oauth::ReadOAuthConfig(*store, problem);
    }
    if (!config)
        return -1;
    const oauth::Tell tell = [&prompt](const std::string& line) { prompt.Line(line); };
    // Without a device endpoint the browser flow is used, whatever `how` asks for.
    const bool browser = how == kSignInBrowser || config->deviceEndpoint.empty();
    std::stop_token cancel;
    {
        std::lock_guard lock(mutex_);
        // A stop source stays stopped once asked, so each sign-in needs a new one, or an earlier
        // cancel would end it at once. The lock is released before the flow runs, or CancelSignIn
        // would block until it was over.
        cancel_ = std::stop_source();
        cancel = cancel_.get_token();
    }
    const oauth::SignInResult result = browser ? oauth::SignInWithBrowser(*config, tell, {}, cancel)
                                               : oauth::SignInWithDeviceCode(*config, tell, cancel);
    if (!result.signedIn) {
        problem = result.problem;
        return -1;
    }
    StorePtr store = OpenStore();
    if (!store || !oauth::WriteTokens(*store, result.tokens)) {
        problem = "signed in, but the tokens could not be stored";
        return -1;
    }
    oauth::TokenKeeper::Process().Forget();
    return 0;
}

std::int32_t SignInService::CancelSignIn()
{
    std::lock_guard lock(mutex_);
    cancel_.request_stop();
    return 0;
}

std::int32_t SignInService::SignOut()
{
    StorePtr store = OpenStore();
    oauth::TokenKeeper::Process().Forget();
    // When the store did not open, the keeper has still been told to forget, but the result is -1.
    return store && oauth::ForgetTokens(*store) ? 0 : -1;
}

std::int32_t SignInService::State(bool tryRefresh, SignInState& state)
{
    state = {};
    {
        StorePtr store = OpenStore();
        if (!store) {
            state.problem = "the settings store cannot be opened";
            return -1;
        }
        const std::optional<oauth::StoredTokens> tokens = oauth::ReadTokens(*store);
        // Not being signed in is an answer, not a failure: 0 is returned with `problem` set.
        if (!tokens) {
            state.problem = "not signed in: run mailhost login";
            return 0;
        }
        state.tokenStored = !tokens->accessToken.empty();
        state.refreshTokenStored = !tokens->refreshToken.empty();
        state.expiresAt = tokens->expiresAt;
    }
    if (!tryRefresh)
        return 0;
    state.refreshTried = true;
    const oauth::AccessToken refreshed = oauth::TokenKeeper::Process().RefreshNow(std::time(nullptr));
    // A failed refresh also returns 0; the caller learns of it from refreshWorked and `problem`,
    // and expiresAt keeps the stored value.
    state.refreshWorked = refreshed.fault == oauth::TokenFault::None;
    if (state.refreshWorked)
        state.expiresAt = refreshed.expiresAt;
    else
        state.problem = refreshed.problem;
    return 0;
}

}  // namespace mailagent
