/*
 * Keeps statuses in a two-level array: the high 16 bits of an id pick a chunk, the low 16 a slot
 * in it. A new id goes through Reserve, then Publish; Set changes it later. Their release stores
 * pair with the acquire loads in Get and Slot, which take no lock.
 */
#include "StatusTable.h"

namespace mailagent {

StatusTable::~StatusTable()
{
    std::atomic<Chunk*>* directory = directory_.load(std::memory_order_relaxed);
    if (directory == nullptr)
        return;
    // Relaxed loads suffice only when no other thread uses the table any more; chunks never made
    // are null, which delete ignores.
    for (std::size_t i = 0; i < kChunkCount; ++i)
        delete directory[i].load(std::memory_order_relaxed);
    delete[] directory;
}

void StatusTable::Reserve(std::uint32_t id)
{
    std::atomic<Chunk*>* directory = directory_.load(std::memory_order_relaxed);
    if (directory == nullptr) {
        // The parentheses null every entry, which is how a chunk not yet made is recognised.
        directory = new std::atomic<Chunk*>[kChunkCount]();
        directory_.store(directory, std::memory_order_release);
    }
    std::atomic<Chunk*>& chunk = directory[id >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        auto* made = new Chunk();
        // Filled before the pointer is stored, so a skipped id in this chunk reads as unknown, not
        // as status 0.
        for (auto& slot : *made)
            slot.store(kUnknown, std::memory_order_relaxed);
        chunk.store(made, std::memory_order_release);
    }
}

// The count only rises: publishing 7 after 9 fills slot 7 and leaves it at 9.
void StatusTable::Publish(std::uint32_t id, std::int32_t status)
{
    Slot(id)->store(status, std::memory_order_release);
    // Release: a reader that sees the new count also sees the chunk and the entry.
    if (id > published_.load(std::memory_order_relaxed))
        published_.store(id, std::memory_order_release);
}

void StatusTable::Set(std::uint32_t id, std::int32_t status)
{
    if (id == 0) {
        // Status before flag, so a Get that sees the flag never returns the initial 0.
        testMailStatus_.store(status, std::memory_order_relaxed);
        testMailKnown_.store(true, std::memory_order_release);
        return;
    }
    if (id <= published_.load(std::memory_order_relaxed) && Slot(id)->load(std::memory_order_relaxed) != kUnknown)
        Slot(id)->store(status, std::memory_order_release);
}

std::optional<std::int32_t> StatusTable::Get(std::uint32_t id) const
{
    if (id == 0) {
        if (!testMailKnown_.load(std::memory_order_acquire))
            return std::nullopt;
        return testMailStatus_.load(std::memory_order_relaxed);
    }
    if (id > published_.load(std::memory_order_acquire))
        return std::nullopt;
    const std::int32_t status = Slot(id)->load(std::memory_order_acquire);
    if (status == kUnknown)
        return std::nullopt;
    return status;
}

std::atomic<std::int32_t>* StatusTable::Slot(std::uint32_t id) const
{
    // Only reached for published ids, whose directory and chunk exist.
    std::atomic<Chunk*>* directory = directory_.load(std::memory_order_acquire);
    Chunk* chunk = directory[id >> kChunkBits].load(std::memory_order_acquire);
    // Id 65541 is 65536 + 5: chunk 1, slot 5.
    return &(*chunk)[id & (kChunkSize - 1)];
}

}  // namespace mailagent
