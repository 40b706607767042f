// Feeds arbitrary bytes, cut at arbitrary points, to the SMTP reply reader.
// The first two bytes choose the cuts; see smtp_reply_checks.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "smtp_reply_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string broken = mailagent::fuzzing::CheckReplyReading(std::span(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "reply reader: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
