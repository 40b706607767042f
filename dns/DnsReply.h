// The reader of the name server's reply to the MX query. It never reads
// outside the received bytes and never loops: every fetch is checked against
// the reply's size, a compression pointer must lead strictly backwards, and a
// name longer than 255 bytes ends the reading. A record that would start or
// read outside the reply ends the reading; what was collected before it stays.
//
// Only the header, the question and the answer section are read: records of
// the authority and additional sections are not the answer to the question,
// and a name server that is not authoritative for them may put anything there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent {

struct DnsQuestion {
    std::string name;  // labels joined by '.', no final dot
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
};

struct MxRecord {
    std::string owner;
    std::uint16_t preference = 0;
    std::string exchange;  // labels joined by '.', no final dot; empty for the root
};

struct CnameRecord {
    std::string owner;
    std::string target;
};

struct DnsReply {
    std::uint16_t identifier = 0;
    bool isResponse = false;  // QR
    std::uint8_t opcode = 0;
    bool truncated = false;         // TC: the whole answer did not fit
    std::uint8_t responseCode = 0;  // low four bits of byte 3
    std::uint16_t questionCount = 0;
    std::optional<DnsQuestion> question;  // the first one, when it could be read
    // The MX and CNAME records of the answer section, in reading order,
    // duplicates and empty exchanges included, whoever owns them.
    std::vector<MxRecord> mailExchangers;
    std::vector<CnameRecord> aliases;
    // False when a malformed or cut record ended the answer section early.
    bool readToEnd = false;
};

// Reads `reply`; nullopt when it holds no more than the 12-byte header, the
// only case in which nothing at all can be learnt from it.
std::optional<DnsReply> ReadDnsReply(std::span<const std::uint8_t> reply);

// RFC 4343: domain names compare without regard to ASCII case. A final dot
// on either side is ignored.
bool SameDomainName(std::string_view a, std::string_view b);

// True when `reply` is the answer to our query `identifier` for the MX
// records of `domain` (RFC 5452 9.1): QR set, a standard query, the same
// identifier, exactly one question, for `domain`, type MX, class IN.
bool AnswersMxQuery(const DnsReply& reply, std::uint16_t identifier, std::string_view domain);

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

    std::uint16_t ReadU16();
    void Skip(std::size_t count);
    // Reads a possibly compressed name; the position ends after its zero byte
    // or after its first pointer. Returns the text (empty on failure).
    std::string ReadName();

private:
    bool Need(std::size_t count);
    void Fail() { failed_ = true; }

    std::span<const std::uint8_t> message_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

}  // namespace mailagent
