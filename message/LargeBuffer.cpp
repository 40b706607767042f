#include "LargeBuffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace mailagent {

namespace {

// The size of a transparent huge page on x86-64 and arm64; a smaller buffer
// cannot hold one.
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;

void AdviseHugePages(char* start, std::size_t length)
{
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(kHugePageBytes - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void ReserveBytes(Bytes& bytes, std::size_t capacity)
{
    if (capacity <= bytes.capacity())
        return;
    bytes.reserve(capacity);
    if (bytes.capacity() >= 2 * kHugePageBytes)
        AdviseHugePages(bytes.data() + bytes.size(), bytes.capacity() - bytes.size());
}

}  // namespace mailagent
