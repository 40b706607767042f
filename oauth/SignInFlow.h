// What the two ways of getting the first token share: how they tell the
// user what to do, their result, and the client's own form fields.
#pragma once

#include <ctime>
#include <functional>
#include <stop_token>
#include <string>

#include "HttpsPost.h"
#include "OAuthProvider.h"
#include "TokenReply.h"
#include "TokenStore.h"

namespace mailagent::oauth {

// Receives each line meant for the user: where to go, what to type.
using Tell = std::function<void(const std::string& line)>;

struct SignInResult {
    bool signedIn = false;
    // Why not, for people; never holds a token.
    std::string problem;
    StoredTokens tokens;
};

// client_id, and client_secret when one is configured.
FormFields ClientFields(const OAuthConfig& config);

// The tokens to store from a grant received at `now`; a grant without a
// refresh token keeps `previousRefresh`.
StoredTokens TokensOf(const TokenGrant& grant, std::time_t now,
                      const std::string& previousRefresh = {});

}  // namespace mailagent::oauth
