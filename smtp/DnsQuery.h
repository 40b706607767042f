// The MX query: one fixed DNS question (RFC 1035) for the recipients' domain,
// written into the buffer that later receives the reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mailagent {

// RFC 1035 4.2.1: a UDP message carries at most 512 bytes; query and reply
// share one buffer of that size.
inline constexpr std::size_t kDnsMessageSize = 512;
using DnsBuffer = std::array<std::uint8_t, kDnsMessageSize>;

// RFC 1035 2.3.4: a label holds at most 63 bytes, a whole name at most 255
// bytes in its wire form (length bytes and the terminating zero included).
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;

// Identifier, flags and counts of the fixed header.
inline constexpr std::uint16_t kQueryIdentifier = 0x0101;
inline constexpr std::size_t kDnsHeaderSize = 12;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kClassIn = 1;

// True when `domain` can be written as a query name: not empty, no label over
// 63 bytes, no empty label but a final one (a trailing dot), at most 255 bytes
// on the wire. Bytes are taken as they are; nothing is case-folded.
bool IsQueryableDomain(std::string_view domain);

// Zeroes `buffer` and writes the MX query for `domain` into it: identifier
// 0x0101, RD set, one question, QTYPE 15, QCLASS 1. Returns the query's length,
// or 0 (with the buffer zeroed) when `domain` is not queryable.
std::size_t BuildMxQuery(std::string_view domain, DnsBuffer& buffer);

}  // namespace mailagent
