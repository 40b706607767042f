// The agent's one lock. Its critical sections are a few dozen instructions,
// while handing a contended std::mutex to a sleeping thread costs
// microseconds; so a contended lock keeps trying for a moment before it
// sleeps. With many host threads spooling at once this keeps the total rate
// from collapsing (see bench/agent_spool).
#pragma once

#include <cstddef>
#include <mutex>

namespace mailagent {

// Keeps fields that many threads write apart from those they only read.
inline constexpr std::size_t kCacheLine = 64;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class AgentLock {
public:
    void lock()
    {
        for (int i = 0; i < kSpins; ++i) {
            if (mutex_.try_lock())
                return;
            CpuRelax();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

    // For waiting on a condition variable.
    std::mutex& Native() { return mutex_; }

private:
    // About a microsecond of trying: longer than any critical section of the
    // agent, shorter than a sleep and a wake-up. 200 measured best of
    // 0/50/200/1000 with 16 spooling threads.
    static constexpr int kSpins = 200;

    std::mutex mutex_;
};

}  // namespace mailagent
