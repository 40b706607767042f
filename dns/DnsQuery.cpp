/*
 * Builds a DNS query with one question in a fixed buffer and draws the random identifiers for such
 * queries. A domain is measured in full before any of it is written, so the writing helpers carry
 * no bounds checks and rely on BuildQuery having called IsQueryableDomain first.
 */
#include "DnsQuery.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace mailagent {

namespace {

// The lowest bit of the header's third byte, which is the high byte of the flags.
constexpr std::uint8_t kFlagRecursionDesired = 0x01;
constexpr std::size_t kQuestionCountOffset = 4;

// Wire length of `domain` as a query name, or 0 when it breaks a limit.
// A final dot ends the name with its own zero byte, so it adds nothing.
std::size_t EncodedNameLength(std::string_view domain)
{
    if (domain.empty()) {
        return 0;
    }
    if (domain.back() == '.') {
        domain.remove_suffix(1);
    }
    // Each label costs its length byte plus its text, so "example.com" comes to 1 + 8 + 4 = 13.
    std::size_t length = 1;  // the terminating zero
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = domain.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
        const std::size_t label = end - start;
        // An empty label covers "a..b", a leading dot and the lone ".", which is empty once its
        // dot is removed.
        if (label == 0 || label > kMaxLabelLength) {
            return 0;
        }
        length += 1 + label;
        if (length > kMaxNameLength) {
            return 0;
        }
        if (dot == std::string_view::npos) {
            return length;
        }
        start = dot + 1;
    }
}

// Writes in network order, high byte first. The caller must leave room for both bytes.
void PutU16(DnsBuffer& buffer, std::size_t offset, std::uint16_t value)
{
    buffer[offset] = static_cast<std::uint8_t>(value >> 8);
    buffer[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Writes the labels of a domain already checked by EncodedNameLength;
// returns the offset after the terminating zero.
std::size_t PutName(DnsBuffer& buffer, std::size_t offset, std::string_view domain)
{
    if (domain.back() == '.') {
        domain.remove_suffix(1);
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = domain.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
        // The length byte takes the place of the dot before each label. It fits because no label
        // exceeds 63.
        buffer[offset++] = static_cast<std::uint8_t>(end - start);
        offset = static_cast<std::size_t>(
            std::copy(domain.begin() + static_cast<std::ptrdiff_t>(start),
                      domain.begin() + static_cast<std::ptrdiff_t>(end),
                      buffer.begin() + static_cast<std::ptrdiff_t>(offset)) -
            buffer.begin());
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    buffer[offset++] = 0;
    return offset;
}

}  // namespace

bool IsQueryableDomain(std::string_view domain)
{
    return EncodedNameLength(domain) != 0;
}

std::optional<std::uint16_t> RandomQueryIdentifier()
{
    std::uint16_t identifier = 0;
    for (;;) {
        const ssize_t got = getrandom(&identifier, sizeof identifier, 0);
        if (got == static_cast<ssize_t>(sizeof identifier)) {
            return identifier;
        }
        // Only an interrupted call is retried; a short read counts as failure, so a half-filled
        // identifier is never returned.
        if (got >= 0 || errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::size_t BuildMxQuery(std::string_view domain, std::uint16_t identifier, DnsBuffer& buffer)
{
    return BuildQuery(domain, kTypeMx, identifier, buffer);
}

std::size_t BuildQuery(std::string_view domain, std::uint16_t type, std::uint16_t identifier, DnsBuffer& buffer)
{
    // Clearing comes before the check so that a refused domain leaves no old query behind, and it
    // also zeroes the header fields not set below.
    buffer.fill(0);
    if (!IsQueryableDomain(domain)) {
        return 0;
    }
    PutU16(buffer, 0, identifier);
    buffer[2] = kFlagRecursionDesired;
    PutU16(buffer, kQuestionCountOffset, 1);
    // The largest query takes 12 + 255 + 4 = 271 bytes, well inside the 512-byte buffer. For
    // "example.com" the name ends at offset 25 and the returned length is 29.
    std::size_t offset = PutName(buffer, kDnsHeaderSize, domain);
    PutU16(buffer, offset, type);
    PutU16(buffer, offset + 2, kClassIn);
    return offset + 4;
}

}  // namespace mailagent
