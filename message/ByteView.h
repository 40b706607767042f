// Byte vectors handed in by callers, seen as the mailer's 8-bit text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mailagent {

inline std::string_view AsText(const std::vector<std::uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace mailagent
