// The login gate of the delivery sessions. Until a login with the current
// settings has passed, sessions log in one at a time, so that a wrong
// password is refused once and not once per session. After a refused login
// no session logs in for kLoginRetryWaitSeconds, so that a wrong password
// retried every minute cannot get the account locked. Its own lock; any
// thread.
#pragma once

#include <ctime>
#include <mutex>

#include "Clock.h"

namespace mailagent {

inline constexpr std::time_t kLoginRetryWaitSeconds = 600;

class LoginGate {
public:
    explicit LoginGate(Clock& clock) : clock_(clock) {}

    // New settings may carry the mended password, or a wrong one: the hold
    // and the login that passed are forgotten.
    void Reset();
    // A server refused the login: logins wait, and the password that once
    // passed may have been changed on the server.
    void Refused();
    // True while a refused login holds back the next one.
    bool Held() const;
    // When the hold ends; 0 when there is none.
    std::time_t HeldUntil() const;
    // False while another session has the turn; `taken` when this one has
    // it and must end it with EndTurn. True without a turn once a login passed.
    bool TakeTurn(bool& taken);
    void EndTurn();
    // A session got past the login.
    void Passed();

private:
    Clock& clock_;
    mutable std::mutex mutex_;
    std::time_t refusedAt_ = 0;  // 0: no refusal since the settings were read
    bool passed_ = false;
    bool turnTaken_ = false;
};

}  // namespace mailagent
