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

constexpr std::uint16_t kResponseFlag = 0x8000;
constexpr std::uint16_t kTruncatedFlag = 0x0200;
constexpr int kOpcodeShift = 11;
constexpr std::uint16_t kOpcodeMask = 0x0F;
constexpr std::uint16_t kResponseCodeMask = 0x0F;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint8_t kStandardQuery = 0;

unsigned char LowerAscii(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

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

std::uint16_t DnsCursor::ReadU16()
{
    if (!Need(2)) {
        return 0;
    }
    const auto value = static_cast<std::uint16_t>((message_[position_] << 8) | message_[position_ + 1]);
    position_ += 2;
    return value;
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

// Reads one resource record of the answer section; MX and CNAME records are
// added to `reply`. False when the record would start or read outside the
// reply, or its data disagree with its stated length: the reading ends there.
bool ReadRecord(DnsCursor& cursor, std::span<const std::uint8_t> message, DnsReply& reply)
{
    std::string owner = cursor.ReadName();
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
        record.owner = std::move(owner);
        record.preference = cursor.ReadU16();
        record.exchange = cursor.ReadName();
        if (!cursor.Ok() || cursor.Position() != dataEnd) {
            return false;
        }
        reply.mailExchangers.push_back(std::move(record));
        return true;
    }
    if (type == kTypeCname) {
        CnameRecord record{std::move(owner), cursor.ReadName()};
        if (!cursor.Ok() || cursor.Position() != dataEnd) {
            return false;
        }
        reply.aliases.push_back(std::move(record));
        return true;
    }
    cursor.Skip(dataLength);
    return cursor.Ok();
}

std::optional<DnsQuestion> ReadQuestion(DnsCursor& cursor)
{
    DnsQuestion question;
    question.name = cursor.ReadName();
    question.type = cursor.ReadU16();
    question.klass = cursor.ReadU16();
    if (!cursor.Ok()) {
        return std::nullopt;
    }
    return question;
}

}  // namespace

std::optional<DnsReply> ReadDnsReply(std::span<const std::uint8_t> message)
{
    if (message.size() <= kDnsHeaderSize) {
        return std::nullopt;
    }
    DnsReply reply;
    DnsCursor header(message);
    reply.identifier = header.ReadU16();
    const std::uint16_t flags = header.ReadU16();
    reply.isResponse = (flags & kResponseFlag) != 0;
    reply.opcode = static_cast<std::uint8_t>((flags >> kOpcodeShift) & kOpcodeMask);
    reply.truncated = (flags & kTruncatedFlag) != 0;
    reply.responseCode = static_cast<std::uint8_t>(flags & kResponseCodeMask);
    reply.questionCount = header.ReadU16();
    const std::uint16_t answers = header.ReadU16();

    DnsCursor cursor(message, kDnsHeaderSize);
    if (reply.questionCount != 0) {
        reply.question = ReadQuestion(cursor);
        // A reply with more than one question answers no query of ours, so
        // where its records start does not matter.
        if (!reply.question || reply.questionCount != 1) {
            return reply;
        }
    }
    // Every record takes at least 11 bytes, so a count larger than the reply
    // can hold ends early through the cursor, never through a long loop.
    for (std::uint32_t i = 0; i < answers; ++i) {
        if (!ReadRecord(cursor, message, reply)) {
            return reply;
        }
    }
    reply.readToEnd = true;
    return reply;
}

bool SameDomainName(std::string_view a, std::string_view b)
{
    if (a.ends_with('.')) {
        a.remove_suffix(1);
    }
    if (b.ends_with('.')) {
        b.remove_suffix(1);
    }
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool AnswersMxQuery(const DnsReply& reply, std::uint16_t identifier, std::string_view domain)
{
    return reply.isResponse && reply.opcode == kStandardQuery && reply.identifier == identifier &&
           reply.questionCount == 1 && reply.question && reply.question->type == kTypeMx &&
           reply.question->klass == kClassIn && SameDomainName(reply.question->name, domain);
}

}  // namespace mailagent
