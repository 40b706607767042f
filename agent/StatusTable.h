// The status of every message id this agent gave or loaded, plus id 0 (the
// test mail) once it was sent. Ids rise and entries are never removed, so the
// table is an array indexed by id, kept in fixed chunks that never move; ids
// given by other processes or earlier runs leave gaps that read as unknown.
//
// Reserve and Publish run one at a time, under the queue's lock. Set and Get
// take no lock: each is one atomic access to a published slot, so a delivery
// attempt records its outcome without waiting for a Spool, a host polling
// its ids never waits for one either, and many polling threads do not queue
// behind each other.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "AgentLock.h"

namespace mailagent {

class StatusTable {
public:
    StatusTable() = default;
    ~StatusTable();
    StatusTable(const StatusTable&) = delete;
    StatusTable& operator=(const StatusTable&) = delete;

    // Makes room for `id`; throws std::bad_alloc when there is no memory,
    // leaving the table as it was.
    void Reserve(std::uint32_t id);
    // Publishes `id` (room reserved) with `status`.
    void Publish(std::uint32_t id, std::int32_t status);
    // Changes the status of a published id, or records id 0; others are left
    // unknown.
    void Set(std::uint32_t id, std::int32_t status);
    // The status of `id`; nothing for an id never published.
    std::optional<std::int32_t> Get(std::uint32_t id) const;

private:
    // 2^16 ids a chunk (256 KiB), 2^16 chunks: every 32-bit id has a place.
    // The directory (512 KiB) is made by the first Reserve, so that building
    // an agent allocates nothing that could fail.
    static constexpr unsigned kChunkBits = 16;
    static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
    static constexpr std::size_t kChunkCount = std::size_t{1} << (32 - kChunkBits);
    using Chunk = std::array<std::atomic<std::int32_t>, kChunkSize>;
    // No status has this value: the slot of an id never published.
    static constexpr std::int32_t kUnknown = INT32_MIN;

    std::atomic<std::int32_t>* Slot(std::uint32_t id) const;

    std::atomic<std::atomic<Chunk*>*> directory_{nullptr};
    // Written by every Spool: on a cache line apart from the directory pointer.
    alignas(kCacheLine) std::atomic<std::uint32_t> published_{0};
    std::atomic<bool> testMailKnown_{false};
    std::atomic<std::int32_t> testMailStatus_{0};
};

}  // namespace mailagent
