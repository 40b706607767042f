// Feeds arbitrary texts, cut at arbitrary points, to the message's way out:
// line ends made CR LF as it is read, dots doubled as it is framed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "message_stream_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!mailagent::fuzzing::CheckMessageStream(bytes).empty())
        std::abort();
    return 0;
}
