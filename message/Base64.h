// Base64 (RFC 2045 section 6.8, alphabet of RFC 4648 section 4), encoding only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mailagent {

using Bytes = std::string;  // 8-bit bytes throughout; nothing is converted

// RFC 2045 caps an encoded line at 76 characters: 19 groups of 3 input bytes.
inline constexpr std::size_t kBase64LineChars = 76;
inline constexpr std::size_t kBase64LineInputBytes = kBase64LineChars / 4 * 3;

// The encoded length of `inputSize` bytes, line breaks included when asked.
std::size_t Base64EncodedSize(std::size_t inputSize, bool lineBreaks);

// Encodes `bytes`. With `lineBreaks`, CR LF follows every full line of 76
// characters, so the output ends with CR LF exactly when the input is a
// non-zero multiple of 57 bytes; padding is never followed by a break.
// Without it the result is one unbroken line. Fails only by throwing
// std::bad_alloc.
Bytes Base64Encode(std::string_view bytes, bool lineBreaks);

// Writes the encoding of `bytes` to `out`, which must hold
// Base64EncodedSize(bytes.size(), lineBreaks) characters; returns that count.
// Lets a caller encode into a buffer it reuses.
std::size_t Base64EncodeTo(std::string_view bytes, bool lineBreaks, char* out);

}  // namespace mailagent
