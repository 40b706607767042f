// How long each step of an SMTP session may take. RFC 5321 section 4.5.3.2
// asks a client for minutes per step; a host that shuts down waits on these,
// so they are no longer than the RFC asks.
#pragma once

#include <chrono>

namespace mailagent {

struct SessionLimits {
    std::chrono::milliseconds connect;     // the TCP (and TLS) set-up
    std::chrono::milliseconds greeting;    // the server's 220 (RFC: 5 minutes, we allow 2)
    std::chrono::milliseconds reply;       // every other reply (RFC: 5 minutes for MAIL/RCPT)
    std::chrono::milliseconds endOfData;   // the reply to "\r\n.\r\n" (RFC: 10 minutes)
};

inline constexpr SessionLimits kSessionLimits{
    std::chrono::seconds(30),
    std::chrono::seconds(120),
    std::chrono::seconds(60),
    std::chrono::seconds(300),
};

// The limits in force: kSessionLimits unless a test has shortened them.
SessionLimits CurrentSessionLimits();

// Test-only: replaces the limits for the whole process until the returned
// guard is destroyed. Not a setting; production code never calls it.
class ScopedSessionLimitsForTesting {
public:
    explicit ScopedSessionLimitsForTesting(const SessionLimits& limits);
    ~ScopedSessionLimitsForTesting();
    ScopedSessionLimitsForTesting(const ScopedSessionLimitsForTesting&) = delete;
    ScopedSessionLimitsForTesting& operator=(const ScopedSessionLimitsForTesting&) = delete;

private:
    SessionLimits previous_;
};

}  // namespace mailagent
