// Random text from the kernel's generator, for ids that must not repeat.
#pragma once

#include <cstddef>
#include <string>

namespace mailagent {

// 2 * `bytes` lowercase hex digits of `bytes` random bytes from getrandom().
std::string RandomHex(std::size_t bytes);

}  // namespace mailagent
