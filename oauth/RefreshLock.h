// Keeps refreshes of one store to one process at a time. A provider that
// rotates refresh tokens takes each one once: a second process refreshing
// with the same token would be refused (invalid_grant) and take the sign-in
// for dead. The lock is flock(2) on the file "oauth.lock" beside the store.
#pragma once

#include <chrono>
#include <string>

namespace mailagent::oauth {

// Longer than one refresh can take (HttpsPost's kExchangeLimit).
inline constexpr std::chrono::seconds kRefreshLockWait{40};

class RefreshLock {
public:
    // Waits up to `wait` for the lock; without it the caller goes on
    // unlocked, as a store on a file system without flock would.
    explicit RefreshLock(const std::string& storePath, std::chrono::milliseconds wait = kRefreshLockWait);
    ~RefreshLock();
    RefreshLock(const RefreshLock&) = delete;
    RefreshLock& operator=(const RefreshLock&) = delete;

    bool Held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace mailagent::oauth
