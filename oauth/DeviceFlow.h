// The device authorization grant (RFC 8628): the user signs in on any
// device with a browser while this one polls the token endpoint.
#pragma once

#include <chrono>

#include "SignInFlow.h"

namespace mailagent::oauth {

// RFC 8628 3.5: the interval when the server names none, and what each
// slow_down adds.
inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::seconds kSlowDownStep{5};
// However long a server says its code lives, nobody waits longer.
inline constexpr std::chrono::seconds kLongestDeviceWait{std::chrono::minutes(30)};

// Asks the device endpoint for a code, tells the user the address and the
// code, then polls at the interval the server gives until the user has
// signed in, declined, or the code expired, or `cancel` asks to stop.
SignInResult SignInWithDeviceCode(const OAuthConfig& config, const Tell& tell,
                                  std::stop_token cancel = {});

}  // namespace mailagent::oauth
