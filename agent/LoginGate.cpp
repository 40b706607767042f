#include "LoginGate.h"

namespace mailagent {

void LoginGate::Reset()
{
    std::lock_guard lock(mutex_);
    refusedAt_ = 0;
    passed_ = false;
}

void LoginGate::Refused()
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    refusedAt_ = now;
    passed_ = false;
}

bool LoginGate::Held() const
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    return refusedAt_ != 0 && now - refusedAt_ < kLoginRetryWaitSeconds;
}

std::time_t LoginGate::HeldUntil() const
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    if (refusedAt_ == 0 || now - refusedAt_ >= kLoginRetryWaitSeconds)
        return 0;
    return refusedAt_ + kLoginRetryWaitSeconds;
}

bool LoginGate::TakeTurn(bool& taken)
{
    taken = false;
    std::lock_guard lock(mutex_);
    if (passed_)
        return true;
    if (turnTaken_)
        return false;
    turnTaken_ = taken = true;
    return true;
}

void LoginGate::EndTurn()
{
    std::lock_guard lock(mutex_);
    turnTaken_ = false;
}

void LoginGate::Passed()
{
    std::lock_guard lock(mutex_);
    passed_ = true;
}

}  // namespace mailagent
