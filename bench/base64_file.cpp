// Encodes a file to standard output with CR LF line breaks, as the message's
// encoder does, for comparison with other Base64 programs on the same input.
// The file is streamed in blocks of whole lines: each block then ends with a
// line break, and the blocks' encodings joined are the encoding of the whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Base64.h"

namespace {

// 1 Ki lines, 58 kB in and 79 kB out: both stay in a core's cache, and a
// system call still carries enough bytes to cost little. Measured faster than
// blocks of 4 Ki and 16 Ki lines.
constexpr std::size_t kBlockBytes = mailagent::kBase64LineInputBytes * 1024;

// Fills `block` from `fd` unless the file ends first; the bytes read, or -1.
ssize_t ReadBlock(int fd, std::string& block)
{
    std::size_t filled = 0;
    while (filled < block.size()) {
        const ssize_t count = ::read(fd, block.data() + filled, block.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return -1;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(filled);
}

bool WriteAll(const char* bytes, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes + written, size - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        return 1;
    }
    std::string block(kBlockBytes, '\0');
    std::string encoded(mailagent::Base64EncodedSize(kBlockBytes, true), '\0');
    for (;;) {
        const ssize_t count = ReadBlock(fd, block);
        if (count < 0) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
            return 1;
        }
        if (count == 0) {
            return 0;
        }
        const std::string_view input(block.data(), static_cast<std::size_t>(count));
        const std::size_t size = mailagent::Base64EncodeTo(input, true, encoded.data());
        if (!WriteAll(encoded.data(), size)) {
            return 1;
        }
        if (static_cast<std::size_t>(count) < block.size()) {
            return 0;
        }
    }
}
