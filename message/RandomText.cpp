#include "RandomText.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <vector>

namespace mailagent {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void FillRandom(std::vector<unsigned char>& bytes)
{
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled == bytes.size())
        return;
    // Only a kernel without getrandom() gets here; random_device still draws
    // from the operating system. Opening it costs more than the draw, so it
    // is not made otherwise.
    std::random_device device;
    for (; filled < bytes.size(); ++filled) {
        bytes[filled] = static_cast<unsigned char>(device());
    }
}

}  // namespace

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    FillRandom(random);
    std::string text;
    text.reserve(2 * bytes);
    for (const unsigned char byte : random) {
        text.push_back(kHexDigits[byte >> 4]);
        text.push_back(kHexDigits[byte & 0xf]);
    }
    return text;
}

}  // namespace mailagent
