// Room for large byte buffers (attachments, their Base64 text, the composed
// message) that is cheap to fill.
#pragma once

#include <cstddef>

#include "Base64.h"

namespace mailagent {

// Gives `bytes` a capacity of at least `capacity` without touching the new
// room. A buffer of several megabytes is asked to be backed by huge pages:
// faulting in tens of megabytes 4 KiB at a time costs more than filling them.
// Where the kernel declines, the buffer simply keeps small pages.
void ReserveBytes(Bytes& bytes, std::size_t capacity);

}  // namespace mailagent
