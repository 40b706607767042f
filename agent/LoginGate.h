// The login gate of the delivery sessions. Until a login with the current
// settings has passed, sessions log in one at a time, so that a wrong
// password is refused once and not once per session. After a refused login
// no session logs in for kLoginRetryWaitSeconds, so that a wrong password
// retried every minute cannot get the account locked. The hold is shared
// with the other processes that use the queue (a file beside it names when
// the login was refused and a salted digest of the settings refused), so a
// `flush` or a sendmail's runner started meanwhile does not try the same
// login again; new settings lift it everywhere. Its own lock; any thread.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "Clock.h"
#include "MailSettings.h"

namespace mailagent {

inline constexpr std::time_t kLoginRetryWaitSeconds = 600;

class LoginGate {
public:
    explicit LoginGate(Clock& clock) : clock_(clock) {}

    // New settings may carry the mended password, or a wrong one: the hold
    // and the login that passed are forgotten.
    void Reset();
    // The hold is shared through `folder` (the queue's, once it exists) for
    // logins with `settings`; an empty `folder` keeps it to this process.
    void Share(const std::string& folder, const MailSettings& settings);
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
    // Under mutex_: the latest refusal of these settings, here or elsewhere.
    std::time_t RefusedAtLocked() const;

    Clock& clock_;
    mutable std::mutex mutex_;
    std::time_t refusedAt_ = 0;  // 0: no refusal since the settings were read
    bool passed_ = false;
    bool turnTaken_ = false;
    std::string holdPath_;     // empty: not shared
    std::string fingerprint_;  // of the settings in use
};

}  // namespace mailagent
