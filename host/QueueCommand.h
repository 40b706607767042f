// `mailhost queue`: the waiting messages as `mailq` lists them, or as JSON,
// and `mailhost queue remove`.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <vector>

#include "MessageQueueInterface.h"

namespace mailagent::host {

// One block per message: id, age, attempts, next attempt, recipients and
// subject on its first line, the last response indented below. `now` is the
// system clock's. Exit 0, or 3 when the queue cannot be read.
int ListQueue(IMessageQueue& queue, bool json, std::time_t now, std::ostream& out, std::ostream& err);

// Removes each id; exit 1 when one of them was not waiting.
int RemoveFromQueue(IMessageQueue& queue, const std::vector<std::uint32_t>& ids, std::ostream& out,
                    std::ostream& err);

// "45s", "12m", "3h", "2d": the largest unit that fits, rounded down.
std::string ShortDuration(std::int64_t seconds);

}  // namespace mailagent::host
