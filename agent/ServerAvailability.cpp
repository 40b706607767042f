/*
 * Keeps an entry in down_ for each route in trouble; a route without one is free to use.
 * Unreachable and Suspect create entries, Ask gives out a single probe ticket once nextTry has
 * come, and Reached erases the entry. Unreachable and EndProbe clear the ticket, so that a later
 * Ask can start another probe.
 */
#include "ServerAvailability.h"

namespace mailagent {

ServerAvailability::Turn ServerAvailability::Ask(const std::string& route)
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    const auto found = down_.find(route);
    if (found == down_.end())
        return {};
    Down& down = found->second;
    if (down.probe != 0 || now < down.nextTry)
        return {Turn::Kind::Wait, 0};
    down.probe = ++lastTicket_;
    return {Turn::Kind::Probe, down.probe};
}

std::time_t ServerAvailability::NextTry(const std::string& route) const
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    const auto found = down_.find(route);
    if (found == down_.end())
        return 0;
    // A probe that fails puts the next try a retry wait from now at the latest.
    return found->second.probe != 0 ? now + retryWait_ : found->second.nextTry;
}

bool ServerAvailability::Unreachable(const std::string& route)
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    Down& down = down_[route];
    // True for a new entry and for a suspect one, as neither has been told of yet.
    const bool marked = !down.told;
    // An attempt begun before the mark fails too; it moves the next try
    // only when it was the probe.
    if (marked || down.probe != 0 || down.nextTry <= now) {
        // With a retry wait of 300, a mark made at 1000 sets 1300; a late failure at 1100 with no
        // probe running leaves 1300 alone.
        down.nextTry = now + retryWait_;
        down.probe = 0;
    }
    down.told = true;
    return marked;
}

void ServerAvailability::Suspect(const std::string& route)
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    // An existing entry stays as it is, so a connection lost late cannot shorten the wait of a
    // marked route.
    down_.try_emplace(route, Down{now, 0, false});
}

ServerAvailability::Back ServerAvailability::Reached(const std::string& route, std::uint64_t ticket)
{
    std::lock_guard lock(mutex_);
    const auto found = down_.find(route);
    if (found == down_.end())
        return Back::Unchanged;
    const bool told = found->second.told;
    if (told && (ticket == 0 || ticket != found->second.probe))
        return Back::Unchanged;
    down_.erase(found);
    return told ? Back::Told : Back::Quietly;
}

bool ServerAvailability::EndProbe(const std::string& route, std::uint64_t ticket)
{
    std::lock_guard lock(mutex_);
    const auto found = down_.find(route);
    if (found == down_.end() || found->second.probe != ticket)
        return false;
    found->second.probe = 0;
    return true;
}

void ServerAvailability::ProbeNow()
{
    std::lock_guard lock(mutex_);
    // A probe under way keeps its ticket, so Ask still answers Wait until it ends.
    for (auto& [route, down] : down_)
        down.nextTry = 0;
}

}  // namespace mailagent
