// The message of `mailhost sendmail` as it is read: piece by piece from
// standard input into a file, judged as it comes, so that memory stays the
// same whatever the size and a fault ends the reading at once.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace mailagent::host {

// The header is kept in memory for the fields -t and the sender need; no
// mail program writes one this large.
inline constexpr std::int64_t kMaxHeaderOctets = 1024 * 1024;

enum class InputFault { None, NulByte, LineTooLong, TooLarge, HeaderTooLarge, NotWritten };

struct SendmailInput {
    InputFault fault = InputFault::None;
    std::uint64_t line = 0;    // of a NulByte or LineTooLong
    std::int64_t size = 0;     // octets written
    std::string header;        // up to and including the empty line after it
    int writeError = 0;        // errno of NotWritten
};

// Copies the message on `in` to `fd`: to the end, or with `dotEndsMessage`
// to the first line holding a lone dot, which is dropped. `limit` octets at
// most (0: any number). Stops at the first fault.
SendmailInput StreamSendmailMessage(std::istream& in, bool dotEndsMessage, std::int64_t limit, int fd);

// What a fault says to the user, "line 3 is longer than 998 octets".
std::string DescribeInputFault(const SendmailInput& input, std::int64_t limit);

// An unnamed file for the message in `folder`, readable by the owner only,
// gone with its last descriptor; -1 with errno set.
int OpenMessageFile(const std::string& folder);

}  // namespace mailagent::host
