// The message values that end up in the envelope or a header line:
// addresses, names, the subject and attachment file names. A NUL, line end
// or other control byte in one of them would change what the line says, so
// mailhost refuses it (exit status 2, naming the field); the body may hold any byte.
#pragma once

#include <optional>
#include <string_view>

#include "QueuedMessage.h"

namespace mailagent::host {

enum class HeaderValue { To, From, Cc, Bcc, Subject, Attachment };

// The first such value of `message` that holds a byte below 0x20 or 0x7F.
std::optional<HeaderValue> ValueWithControlByte(const QueuedMessage& message);

// "--to", "--from", ...: the option that gave the value on the command line.
std::string_view OptionName(HeaderValue value);
// "to", "from", ...: the key that gave it in a batch line.
std::string_view BatchKey(HeaderValue value);

}  // namespace mailagent::host
