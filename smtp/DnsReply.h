// The reader of the name server's reply to the MX query. It never reads
// outside the received bytes and never loops: every fetch is checked against
// the reply's size, a compression pointer must lead strictly backwards, and a
// name longer than 255 bytes ends the reading. A record that would start or
// read outside the reply ends the reading; what was collected before it stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mailagent {

struct MxRecord {
    std::uint16_t preference = 0;
    std::string exchange;  // labels joined by '.', no final dot; empty for the root
};

struct DnsReply {
    std::uint8_t responseCode = 0;  // low four bits of byte 3
    // Every MX record of the answer, authority and additional sections, in
    // reading order, duplicates and empty exchanges included.
    std::vector<MxRecord> mailExchangers;
    // False when a malformed or truncated record ended the reading early.
    bool readToEnd = false;
};

// Reads `reply`; nullopt when it holds no more than the 12-byte header, the
// only case in which nothing at all can be learnt from it. Only one question
// is skipped, whatever the question count says.
std::optional<DnsReply> ReadDnsReply(std::span<const std::uint8_t> reply);

// A cursor over the reply with a sticky error: a fetch beyond the end, a bad
// pointer or an overlong name fails the cursor, every later fetch fails too,
// and the caller checks Ok() once after a chain of reads.
class DnsCursor {
public:
    explicit DnsCursor(std::span<const std::uint8_t> message, std::size_t position = 0)
        : message_(message), position_(position)
    {
        if (position_ > message_.size()) {
            failed_ = true;
        }
    }

    bool Ok() const { return !failed_; }
    std::size_t Position() const { return position_; }

    std::uint8_t ReadU8();
    std::uint16_t ReadU16();
    std::uint32_t ReadU32();
    void Skip(std::size_t count);
    // Reads a possibly compressed name; the position ends after its zero byte
    // or after its first pointer. Returns the text (empty on failure).
    std::string ReadName();
    void SkipName() { ReadName(); }

private:
    bool Need(std::size_t count);
    void Fail() { failed_ = true; }

    std::span<const std::uint8_t> message_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

}  // namespace mailagent
