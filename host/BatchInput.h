// JSON Lines input of `send --batch`: one message an object with the keys
// to, from, cc, bcc, subject, body and attachments.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "QueuedMessage.h"

namespace mailagent::host {

struct BadLine {
    std::size_t number;  // counted from 1
    std::string reason;
};

struct Batch {
    std::vector<QueuedMessage> messages;
    std::vector<BadLine> badLines;
};

// One line into `message`. `to`, `cc` and `bcc` take a string or a list of
// strings (`to` at most one), `attachments` a list of paths, the others a
// string; `to` is required. False with `reason` for anything else, including
// keys it does not know and control bytes in a value bound for a header
// (HeaderValues.h).
bool ParseBatchLine(const std::string& line, QueuedMessage& message, std::string& reason);

// Every line of `in`; blank lines are skipped, bad ones kept with their number.
Batch ReadBatch(std::istream& in);

}  // namespace mailagent::host
