// Feeds arbitrary messages to the header and address reader of `mailhost
// sendmail` and to the scanner host and agent share, checking what they
// promise beyond "does not crash".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sendmail_header_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!mailagent::fuzzing::CheckSendmailHeaderReading(bytes).empty())
        std::abort();
    return 0;
}
