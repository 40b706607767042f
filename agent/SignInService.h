// The sign-in service of the agent (kSignInService): runs the OAuth 2.0
// flows with the stored settings and keeps their tokens in the store.
#pragma once

#include <mutex>
#include <stop_token>

#include "SignInInterface.h"

namespace mailagent {

class SignInService final : public ISignIn {
public:
    HostObject* QueryService(std::int32_t number) override;
    // It lives as long as the agent; releasing it frees nothing.
    std::int32_t Release() override;
    std::int32_t SignIn(std::int32_t how, ISignInPrompt& prompt, std::string& problem) override;
    std::int32_t SignOut() override;
    std::int32_t State(bool tryRefresh, SignInState& state) override;
    std::int32_t CancelSignIn() override;

private:
    std::mutex mutex_;
    // The running sign-in's; a fresh one for each.
    std::stop_source cancel_;
};

}  // namespace mailagent
