// The MX query: one DNS question (RFC 1035) for the recipients' domain under
// an identifier nobody off the path can guess.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

inline constexpr std::size_t kDnsHeaderSize = 12;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kClassIn = 1;

// True when `domain` can be written as a query name: not empty, no label over
// 63 bytes, no empty label but a final one (a trailing dot), at most 255 bytes
// on the wire. Bytes are taken as they are; nothing is case-folded.
bool IsQueryableDomain(std::string_view domain);

// A fresh query identifier from the kernel's generator (getrandom), so that a
// forger who cannot see the query must guess it (RFC 5452 4.3). Nullopt when
// the generator fails; no weaker source stands in.
std::optional<std::uint16_t> RandomQueryIdentifier();

// Zeroes `buffer` and writes the MX query for `domain` into it: `identifier`,
// RD set, one question, QTYPE 15, QCLASS 1. Returns the query's length, or 0
// (with the buffer zeroed) when `domain` is not queryable.
std::size_t BuildMxQuery(std::string_view domain, std::uint16_t identifier, DnsBuffer& buffer);
// The same for a question of `type` (class IN).
std::size_t BuildQuery(std::string_view domain, std::uint16_t type, std::uint16_t identifier, DnsBuffer& buffer);

}  // namespace mailagent
