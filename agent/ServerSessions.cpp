/*
 * Counts running sessions and idle connections per key and applies a temporary cap to their sum.
 * Take and Release enclose a session, and the thread's idleFor string carries the key of its kept
 * connection from one to the next.
 */
#include "ServerSessions.h"

namespace mailagent {

bool ServerSessions::Take(const std::string& key, std::string& idleFor)
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    Load& load = load_[key];
    if (load.allowed != 0 && now >= load.allowedUntil)
        load.allowed = 0;
    const std::size_t own = idleFor == key ? 1 : 0;
    // With allowed 2, one running and one idle, the thread owning the idle one gets in (1 + 1 - 1
    // = 1); another thread is refused at 2.
    if (load.allowed != 0 && load.running + load.idleKept - own >= load.allowed)
        return false;
    // Counted before the idle one is dropped, which could otherwise erase the entry `load` refers
    // to.
    ++load.running;
    // Running now: its kept connection is counted there, used or closed.
    if (!idleFor.empty())
        ForgetIdleLocked(idleFor);
    return true;
}

void ServerSessions::Release(const std::string& key, bool keptOpen, std::string& idleFor)
{
    std::lock_guard lock(mutex_);
    Load& load = load_[key];
    if (load.running > 0)
        --load.running;
    if (keptOpen) {
        idleFor = key;
        ++load.idleKept;
    } else if (load.Unused()) {
        load_.erase(key);
    }
}

void ServerSessions::ForgetIdle(std::string& idleFor)
{
    std::lock_guard lock(mutex_);
    if (!idleFor.empty())
        ForgetIdleLocked(idleFor);
}

void ServerSessions::ForgetIdleLocked(std::string& idleFor)
{
    const auto found = load_.find(idleFor);
    idleFor.clear();
    if (found == load_.end())
        return;
    Load& load = found->second;
    if (load.idleKept > 0)
        --load.idleKept;
    if (load.Unused())
        load_.erase(found);
}

// A connection kept idle by another session counts as one the server took.
bool ServerSessions::Lower(const std::string& key)
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    Load& load = load_[key];
    // The caller's own session is still in `running`, so this must come between its Take and
    // Release.
    const std::size_t others = load.running - 1 + load.idleKept;
    if (others == 0)
        return false;
    load.allowed = others;
    load.allowedUntil = now + kFewerSessionsSeconds;
    return true;
}

}  // namespace mailagent
