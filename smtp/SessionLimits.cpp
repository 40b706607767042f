/*
 * Holds the process-wide session limits behind a mutex; readers get a copy, so a later change does
 * not reach them.
 */
#include "SessionLimits.h"

#include <mutex>

namespace mailagent {

namespace {

std::mutex limitsMutex;
SessionLimits activeLimits = kSessionLimits;

}  // namespace

SessionLimits CurrentSessionLimits()
{
    std::lock_guard lock(limitsMutex);
    return activeLimits;
}

ScopedSessionLimitsForTesting::ScopedSessionLimitsForTesting(const SessionLimits& limits)
{
    std::lock_guard lock(limitsMutex);
    previous_ = activeLimits;
    activeLimits = limits;
}

ScopedSessionLimitsForTesting::~ScopedSessionLimitsForTesting()
{
    std::lock_guard lock(limitsMutex);
    // Nested guards must end in reverse order, or an outdated value returns.
    activeLimits = previous_;
}

}  // namespace mailagent
