// Attachment media types from the system's table, /etc/mime.types (Debian's
// media-types package): read once per process, extensions matched without
// regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace mailagent {

// RFC 2046 section 4.5.1: what a receiver takes as opaque bytes.
inline constexpr std::string_view kUnknownMediaType = "application/octet-stream";

// The media type of the part of `fileName` after its last dot, or
// kUnknownMediaType when there is no extension, no table or no entry.
std::string_view MediaTypeOf(std::string_view fileName);

}  // namespace mailagent
