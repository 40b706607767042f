// The sessions the delivery threads have open to each server (the relay, or
// a recipient's domain): running ones, and connections kept idle between
// messages. A server that turned a new connection away with 4yz while others
// to it ran gets no more than those for kFewerSessionsSeconds. Its own lock;
// any thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "Clock.h"

namespace mailagent {

inline constexpr std::time_t kFewerSessionsSeconds = 60;

class ServerSessions {
public:
    explicit ServerSessions(Clock& clock) : clock_(clock) {}

    // `idleFor` belongs to one delivery thread: the server whose connection
    // it keeps idle, or empty.
    //
    // Counts a session to `key` unless the server has as many connections
    // from us as it takes for now (the thread's own idle one aside); false
    // then. Once running, the thread's idle connection counts as running.
    bool Take(const std::string& key, std::string& idleFor);
    // Ends the count; a thread whose connection stays open (`keptOpen`)
    // still holds one, idle, for `key`.
    void Release(const std::string& key, bool keptOpen, std::string& idleFor);
    // The thread's idle connection has closed.
    void ForgetIdle(std::string& idleFor);
    // After a 4yz at connect: true, with the server's sessions lowered to the
    // other connections it has from us, running or kept; false when none.
    bool Lower(const std::string& key);

private:
    struct Load {
        std::size_t running = 0;
        std::size_t idleKept = 0;  // connections kept open between messages
        std::size_t allowed = 0;   // 0: as many as there are sessions
        std::time_t allowedUntil = 0;
        bool Unused() const { return running == 0 && allowed == 0 && idleKept == 0; }
    };
    // Under mutex_.
    void ForgetIdleLocked(std::string& idleFor);

    Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, Load> load_;
};

}  // namespace mailagent
