// The agent's own record of a spooled message: the host's record, and the
// header block a composed message was given once, when it was spooled, so
// that every attempt and every recipient group sends the same Date,
// Message-ID, boundaries and header lines; and what its sender asked to be
// told about it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "MessageComposer.h"
#include "NoticeNotes.h"
#include "NoticeRequest.h"
#include "QueuedMessage.h"

namespace mailagent {

struct SpooledMessage : QueuedMessage {
    // Empty for a prebuilt message, whose whole text is fixed instead, and
    // for one kept by an earlier version until its first attempt here.
    FixedHeader header;
    // As the host set it when the message was spooled; the defaults for one
    // kept by an earlier version.
    NoticeRequest notices;
    // What the attempts said so far, for the notice its sender may get.
    NoticeNotes noticeNotes;
    // When it was spooled; 0 when not known.
    std::time_t arrival = 0;
    // As the store counts them, for the states told to the host.
    std::uint32_t attempts = 0;
};

// The header block of the composed `message` sent from `sender` (the
// record's own or "Send Mail From"), dated `now`, with a fresh Message-ID.
// Its attachments are paths read at each attempt, so their presence alone
// makes the body multipart.
FixedHeader FixHeaderOf(const QueuedMessage& message, const std::string& sender, std::time_t now);

// Gives a composed message without a header its header now; leaves a
// prebuilt message and one that has its header as they are.
void FixHeaderOnce(SpooledMessage& message, const std::string& sender, std::time_t now);

}  // namespace mailagent
