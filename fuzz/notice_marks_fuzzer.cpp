// Feeds arbitrary bytes to the reader that tells a notice by its header and
// to the xtext writer of DSN parameters, checking what they promise beyond
// "does not crash".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "notice_marks_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!mailagent::fuzzing::CheckNoticeMarksAndDsnText(bytes).empty())
        std::abort();
    return 0;
}
