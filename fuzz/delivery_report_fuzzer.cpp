// Feeds arbitrary replies, addresses, subjects and originals to the notice's
// composer, checking what it promises beyond "does not crash".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "delivery_report_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!mailagent::fuzzing::CheckDeliveryReport(bytes).empty())
        std::abort();
    return 0;
}
