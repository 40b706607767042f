// Replays a fuzz corpus under the unit tests: every file, cut at every
// length, each cut handed over in a buffer of exactly its size, so that the
// sanitizers see a read beyond it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent::fuzzing {

struct ReplayLimits {
    std::size_t longestCut = SIZE_MAX;
    // Files over `longFile` bytes are cut at every `longStep`-th length only.
    std::size_t longFile = SIZE_MAX;
    std::size_t longStep = 1;
};

using CutCheck = std::function<void(std::span<const std::uint8_t> cut, const std::string& where)>;

// Calls `check` with each cut of each file of `corpus` and "FILE cut to N";
// the number of files read.
inline std::size_t ReplayCorpus(const std::filesystem::path& corpus, const CutCheck& check, ReplayLimits limits = {})
{
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const std::size_t longest = std::min(bytes.size(), limits.longestCut);
        const std::size_t step = bytes.size() > limits.longFile ? limits.longStep : 1;
        for (std::size_t length = 0; length <= longest; length += step) {
            const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            check(cut, entry.path().filename().string() + " cut to " + std::to_string(length));
        }
    }
    return files;
}

inline std::string_view TextOf(std::span<const std::uint8_t> cut)
{
    return {reinterpret_cast<const char*>(cut.data()), cut.size()};
}

}  // namespace mailagent::fuzzing
