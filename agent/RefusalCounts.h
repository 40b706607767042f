// How many recipients of each message a server refused for good, as this
// agent saw it deliver them: the queue file keeps no such count, so a host
// asks the agent that ran the attempts. Its own lock; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace mailagent {

class RefusalCounts {
public:
    void Add(std::uint32_t id, std::uint32_t refused);
    // Nothing for a message this agent never attempted.
    std::optional<std::uint32_t> Get(std::uint32_t id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::uint32_t> counts_;
};

}  // namespace mailagent
