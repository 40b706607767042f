// The servers that did not take a connection (refused, unreachable, out of
// time, turned away at the greeting). While one is marked down, every message
// for it waits for the same next try instead of each trying on its own; at
// that time one attempt, the probe, finds out whether it answers again, and
// the others wait for its word. A server is named by its route: the relay's
// "HOST:PORT", or with MX delivery the recipient's domain, whose exchangers
// each failed before the domain counts as down. Its own lock; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "Clock.h"

namespace mailagent {

class ServerAvailability {
public:
    // `retryWait`: how long a server marked down is left alone.
    ServerAvailability(Clock& clock, std::time_t retryWait) : clock_(clock), retryWait_(retryWait) {}

    // What a caller about to connect to a route may do.
    struct Turn {
        enum class Kind { Go, Probe, Wait };
        Kind kind = Kind::Go;
        // A probe's ticket, for EndProbe.
        std::uint64_t ticket = 0;
    };
    // Go while the route is not marked down; Probe for the one caller that
    // tries it once its next try has come (it reports with Reached or
    // Unreachable, and ends with EndProbe); Wait for every other caller.
    Turn Ask(const std::string& route);
    // The earliest time a message for `route` may go: 0 when it is not
    // marked down; while a probe runs, the time the next one would be due.
    std::time_t NextTry(const std::string& route) const;

    // A connection to `route` failed: marked down until the retry wait has
    // passed. True when this marked it, so that it is told of once.
    bool Unreachable(const std::string& route);
    // A connection to `route` was lost in the middle of a dialogue: the
    // server may have gone, so the next connection is a probe and the others
    // wait for its word. Nothing to tell yet.
    void Suspect(const std::string& route);
    // What an answer did to the route.
    enum class Back {
        Unchanged,  // it was not held, or this was not its probe
        Quietly,    // a suspect route is free again: nothing was told
        Told,       // a mark told of is lifted: tell that it answers
    };
    // The route answered the attempt that held `ticket` (0: a Go). Only the
    // probe lifts a mark: an attempt begun before it may have found a
    // connection kept open since before the server went down.
    Back Reached(const std::string& route, std::uint64_t ticket);
    // The probe with `ticket` ended without a word on the server (a stop,
    // or no connection made): the next caller probes instead. True when
    // the probe was still under way.
    bool EndProbe(const std::string& route, std::uint64_t ticket);
    // A flush: every route marked down is probed at once.
    void ProbeNow();

private:
    struct Down {
        std::time_t nextTry = 0;
        std::uint64_t probe = 0;  // the ticket of the probe under way; 0: none
        bool told = false;        // marked down, not only suspect
    };

    Clock& clock_;
    const std::time_t retryWait_;
    mutable std::mutex mutex_;
    std::map<std::string, Down> down_;
    std::uint64_t lastTicket_ = 0;
};

}  // namespace mailagent
