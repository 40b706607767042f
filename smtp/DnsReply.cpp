#include "DnsReply.h"

#include "DnsQuery.h"

namespace mailagent {

namespace {

// A byte of 192 or more starts a two-byte compression pointer (RFC 1035 4.1.4).
constexpr std::uint8_t kPointerMark = 0xC0;
constexpr std::uint16_t kPointerOffsetMask = 0x3FFF;
// Pointers already lead strictly backwards, so a name cannot loop; the limit
// also bounds the work on a chain of pointers to pointers.
constexpr int kMaxPointerJumps = 64;

constexpr std::size_t kResponseCodeOffset = 3;
constexpr std::uint8_t kResponseCodeMask = 0x0F;
constexpr std::size_t kCountsOffset = 4;
// TYPE and CLASS after a question's name.
constexpr std::size_t kQuestionTail = 4;

}  // namespace

bool DnsCursor::Need(std::size_t count)
{
    // position_ <= size holds while the cursor is good, so the subtraction cannot wrap.
    if (failed_ || message_.size() - position_ < count) {
        failed_ = true;
        return false;
    }
    return true;
}

std::uint8_t DnsCursor::ReadU8()
{
    if (!Need(1)) {
        return 0;
    }
    return message_[position_++];
}

std::uint16_t DnsCursor::ReadU16()
{
    if (!Need(2)) {
        return 0;
    }
    const auto value = static_cast<std::uint16_t>((message_[position_] << 8) | message_[position_ + 1]);
    position_ += 2;
    return value;
}

std::uint32_t DnsCursor::ReadU32()
{
    const std::uint32_t high = ReadU16();
    const std::uint32_t low = ReadU16();
    return (high << 16) | low;
}

void DnsCursor::Skip(std::size_t count)
{
    if (Need(count)) {
        position_ += count;
    }
}

std::string DnsCursor::ReadName()
{
    std::string text;
    if (failed_) {
        return text;
    }
    std::size_t at = position_;
    std::size_t runStart = position_;  // where the labels now being read began
    std::size_t resumeAt = 0;          // the position after the first pointer, once one is met
    std::size_t wireLength = 1;        // the terminating zero
    int jumps = 0;
    for (;;) {
        if (at >= message_.size()) {
            Fail();
            return {};
        }
        const std::uint8_t length = message_[at];
        if (length >= kPointerMark) {
            if (message_.size() - at < 2 || ++jumps > kMaxPointerJumps) {
                Fail();
                return {};
            }
            const std::size_t target = ((length << 8) | message_[at + 1]) & kPointerOffsetMask;
            // Strictly before the labels that led here: each jump lands lower, so no circle.
            if (target >= runStart) {
                Fail();
                return {};
            }
            if (resumeAt == 0) {
                resumeAt = at + 2;
            }
            at = target;
            runStart = target;
            continue;
        }
        if (length == 0) {
            position_ = resumeAt != 0 ? resumeAt : at + 1;
            return text;
        }
        wireLength += 1u + length;
        if (wireLength > kMaxNameLength || message_.size() - (at + 1) < length) {
            Fail();
            return {};
        }
        if (!text.empty()) {
            text += '.';
        }
        text.append(reinterpret_cast<const char*>(message_.data() + at + 1), length);
        at += 1u + length;
    }
}

namespace {

// Reads one resource record; an MX record is added to `reply`. False when the
// record would start or read outside the reply, or its data disagree with its
// stated length: the reading of the reply ends there.
bool ReadRecord(DnsCursor& cursor, std::span<const std::uint8_t> message, DnsReply& reply)
{
    cursor.SkipName();
    const std::uint16_t type = cursor.ReadU16();
    cursor.Skip(2 + 4);  // CLASS and TTL are not examined
    const std::uint16_t dataLength = cursor.ReadU16();
    if (!cursor.Ok()) {
        return false;
    }
    const std::size_t dataStart = cursor.Position();
    if (message.size() - dataStart < dataLength) {
        return false;
    }
    const std::size_t dataEnd = dataStart + dataLength;
    if (type == kTypeMx) {
        MxRecord record;
        record.preference = cursor.ReadU16();
        record.exchange = cursor.ReadName();
        if (!cursor.Ok() || cursor.Position() != dataEnd) {
            return false;
        }
        reply.mailExchangers.push_back(std::move(record));
        return true;
    }
    cursor.Skip(dataLength);
    return cursor.Ok();
}

}  // namespace

std::optional<DnsReply> ReadDnsReply(std::span<const std::uint8_t> message)
{
    if (message.size() <= kDnsHeaderSize) {
        return std::nullopt;
    }
    DnsReply reply;
    reply.responseCode = message[kResponseCodeOffset] & kResponseCodeMask;

    DnsCursor header(message, kCountsOffset);
    const std::uint16_t questions = header.ReadU16();
    const std::uint32_t records = std::uint32_t{header.ReadU16()} + header.ReadU16() + header.ReadU16();

    DnsCursor cursor(message, kDnsHeaderSize);
    if (questions != 0) {
        cursor.SkipName();
        cursor.Skip(kQuestionTail);
        if (!cursor.Ok()) {
            return reply;
        }
    }
    // Every record takes at least 11 bytes, so a count larger than the reply
    // can hold ends early through the cursor, never through a long loop.
    for (std::uint32_t i = 0; i < records; ++i) {
        if (!ReadRecord(cursor, message, reply)) {
            return reply;
        }
    }
    reply.readToEnd = true;
    return reply;
}

}  // namespace mailagent
