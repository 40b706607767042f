#include "DnsReply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "MxLookup.h"

namespace mailagent {
namespace {

using Message = std::vector<std::uint8_t>;

// Two MX records of example.com whose reply order is the reverse of their
// preferences: "backup.example.com" (20) before "mx.example.com" (10).
const Message kTwoMxReversed = {
    0x01, 0x01, 0x81, 0x80,  // identifier, QR RD RA, RCODE 0
    0x00, 0x01, 0x00, 0x02,  // one question, two answers
    0x00, 0x00, 0x00, 0x00,  // no authority, no additional
    // offset 12, question: example.com MX IN
    7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0x00, 0x0F, 0x00, 0x01,
    // offset 29, answer: owner -> 12, MX, IN, TTL 3600, RDLENGTH 13
    0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x0B,
    0x00, 0x14,                                    // preference 20
    6, 'b', 'a', 'c', 'k', 'u', 'p', 0xC0, 0x0C,  // "backup" + pointer to example.com
    // offset 52, answer: owner -> 12, MX, IN, TTL 3600, RDLENGTH 7
    0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x07,
    0x00, 0x0A,              // preference 10
    2, 'm', 'x', 0xC0, 0x0C,  // "mx" + pointer to example.com
};

// Reduces a reply to its exchange names in stored order, so a test compares order and duplicates
// with one vector.
std::vector<std::string> Exchanges(const DnsReply& reply)
{
    std::vector<std::string> names;
    for (const MxRecord& record : reply.mailExchangers) {
        names.push_back(record.exchange);
    }
    return names;
}

// For messages that must parse. ASSERT macros need a void function, so a missing reply is recorded
// as a failure and an empty DnsReply goes back to the caller, whose checks then run without
// touching an empty optional.
DnsReply Read(const Message& message)
{
    const std::optional<DnsReply> reply = ReadDnsReply(message);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(DnsReply{});
}

TEST(DnsReply, ReadsMxRecordsInReplyOrderWithPreferences)
{
    const DnsReply reply = Read(kTwoMxReversed);
    EXPECT_EQ(reply.responseCode, 0);
    EXPECT_TRUE(reply.readToEnd);
    // Fatal, since the lines below index both elements.
    ASSERT_EQ(reply.mailExchangers.size(), 2u);
    EXPECT_EQ(reply.mailExchangers[0].preference, 20);
    EXPECT_EQ(reply.mailExchangers[0].exchange, "backup.example.com");
    EXPECT_EQ(reply.mailExchangers[1].preference, 10);
    EXPECT_EQ(reply.mailExchangers[1].exchange, "mx.example.com");
}

TEST(MxPlan, TriesLowestPreferenceFirst)
{
    const MxPlan plan = PlanMailExchangers(kTwoMxReversed);
    EXPECT_EQ(plan.kind, MxPlan::Kind::kExchanges);
    EXPECT_EQ(plan.exchanges, (std::vector<std::string>{"mx.example.com", "backup.example.com"}));
}

// No question; an MX in each section; equal preferences; a duplicate; an A
// record between them; a name of labels alone.
const Message kSectionsAndTies = {
    0x01, 0x01, 0x81, 0x80,  // RCODE 0
    0x00, 0x00, 0x00, 0x02,  // no question, two answers
    0x00, 0x01, 0x00, 0x02,  // one authority, two additional
    // offset 12, answer: owner "a" (labels), MX, RDLENGTH 7, preference 5, "mx1" + root
    1, 'a', 0, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x07,
    0x00, 0x05, 3, 'm', 'x', '1', 0,
    // offset 32, answer: owner -> 12, A, RDLENGTH 4, 127.0.0.1 (skipped)
    0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 127, 0, 0, 1,
    // offset 48, authority: owner -> 12, MX, RDLENGTH 7, preference 5, "mx2" + root
    0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x07,
    0x00, 0x05, 3, 'm', 'x', '2', 0,
    // offset 67, additional: owner -> 12, MX, RDLENGTH 4, preference 5, pointer -> 27 ("mx1")
    0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04,
    0x00, 0x05, 0xC0, 0x1B,
    // offset 83, additional: owner -> 12, MX, RDLENGTH 7, preference 1, "mx3" + root
    0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x07,
    0x00, 0x01, 3, 'm', 'x', '3', 0,
};

TEST(DnsReply, ReadsEverySectionAndKeepsDuplicates)
{
    const DnsReply reply = Read(kSectionsAndTies);
    EXPECT_TRUE(reply.readToEnd);
    EXPECT_EQ(Exchanges(reply), (std::vector<std::string>{"mx1", "mx2", "mx1", "mx3"}));
}

TEST(MxPlan, EqualPreferencesKeepReplyOrder)
{
    const MxPlan plan = PlanMailExchangers(kSectionsAndTies);
    EXPECT_EQ(plan.exchanges, (std::vector<std::string>{"mx3", "mx1", "mx2", "mx1"}));
}

// Builds a reply without a question whose records the test appends.
class ReplyBuilder {
public:
    explicit ReplyBuilder(std::uint16_t records, std::uint8_t responseCode = 0)
        : bytes_{0x01, 0x01, 0x81, static_cast<std::uint8_t>(0x80 | responseCode), 0, 0,
                 static_cast<std::uint8_t>(records >> 8), static_cast<std::uint8_t>(records), 0, 0, 0, 0}
    {
    }
    ReplyBuilder& Raw(const Message& bytes)
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A record owned by the root whose data are `data`, with the stated length `length`.
    ReplyBuilder& Record(std::uint16_t type, const Message& data, int length = -1)
    {
        const auto stated = static_cast<std::uint16_t>(length < 0 ? data.size() : static_cast<std::size_t>(length));
        Raw({0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, 0x01, 0, 0, 0, 0,
             static_cast<std::uint8_t>(stated >> 8), static_cast<std::uint8_t>(stated)});
        return Raw(data);
    }
    ReplyBuilder& Mx(std::uint16_t preference, const Message& name, int length = -1)
    {
        Message data = {static_cast<std::uint8_t>(preference >> 8), static_cast<std::uint8_t>(preference)};
        data.insert(data.end(), name.begin(), name.end());
        return Record(kTypeMxForTests, data, length);
    }
    std::size_t Size() const { return bytes_.size(); }
    const Message& Bytes() const { return bytes_; }

    static constexpr std::uint16_t kTypeMxForTests = 15;

private:
    Message bytes_;
};

// Encodes a dotted name as length-prefixed labels and a closing zero: "ok" becomes 2, 'o', 'k', 0.
// An empty string or a final dot would yield an extra zero, so the root is written as {0}. Label
// lengths are not checked.
Message Name(const std::string& dotted)
{
    Message name;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        // After the last dot find gives npos; the minimum turns that into the end of the string,
        // so the last label needs no separate branch.
        const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
        name.push_back(static_cast<std::uint8_t>(dot - start));
        name.insert(name.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                    dotted.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    name.push_back(0);
    return name;
}

// The top two bits mark a pointer and the other 14 hold the offset from the start of the message,
// so it must be below 16384. Pointer(42) is 0xC0, 0x2A.
Message Pointer(std::size_t offset)
{
    return {static_cast<std::uint8_t>(0xC0 | (offset >> 8)), static_cast<std::uint8_t>(offset & 0xFF)};
}

TEST(DnsReply, FollowsAPointerAboveOffset255)
{
    ReplyBuilder builder(2);
    // A TXT record of 300 bytes whose data end in the name "far.example".
    Message padding(300 - Name("far.example").size(), 'x');
    const Message far = Name("far.example");
    padding.insert(padding.end(), far.begin(), far.end());
    builder.Record(16, padding);
    // The header takes 12 bytes, owner and fixed fields 11, and the data 300, so the message is
    // 323 bytes long here. The 13-byte name at its end starts at 310.
    const std::size_t farOffset = builder.Size() - far.size();
    ASSERT_GT(farOffset, 255u);
    // No closing zero here, because the pointer ends the name. It is encoded as 0xC1, 0x36; a
    // reader that used the second byte alone would jump to 54, into the padding.
    Message name = {4, 'm', 'a', 'i', 'l'};
    const Message pointer = Pointer(farOffset);
    name.insert(name.end(), pointer.begin(), pointer.end());
    builder.Mx(10, name);

    const DnsReply reply = Read(builder.Bytes());
    EXPECT_TRUE(reply.readToEnd);
    EXPECT_EQ(Exchanges(reply), (std::vector<std::string>{"mail.far.example"}));
}

struct ReaderCase {
    const char* name;
    Message reply;
    std::vector<std::string> exchanges;
    bool readToEnd;
    friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

class DnsReplyReader : public ::testing::TestWithParam<ReaderCase> {};

// Read already demands a reply, so a fault inside a record must not make the whole message
// unreadable. It shows in readToEnd and in the names missing after it.
TEST_P(DnsReplyReader, CollectsWhatPrecedesAFault)
{
    const DnsReply reply = Read(GetParam().reply);
    EXPECT_EQ(Exchanges(reply), GetParam().exchanges);
    EXPECT_EQ(reply.readToEnd, GetParam().readToEnd);
}

// A header claiming one answer and nothing else; the cases append records.
Message Header(std::uint16_t answers)
{
    return ReplyBuilder(answers).Bytes();
}

Message Concat(Message a, const Message& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The MX record "ok" (preference 1), 17 bytes, placed first at offset 12;
// its exchange name is at offset 25.
const Message kOkRecord = ReplyBuilder(0).Mx(1, Name("ok")).Bytes();
// Drops the 12 header bytes so the record can follow a header with another count. It is built from
// kOkRecord, which has to be defined first.
const Message kOkRecordOnly(kOkRecord.begin() + 12, kOkRecord.end());

// Uses labels of 63 bytes, the longest allowed, so only the total can be at fault: four of them
// take 4*64 + 1 = 257 bytes.
Message LongName(std::size_t labels)
{
    Message name;
    for (std::size_t i = 0; i < labels; ++i) {
        name.push_back(63);
        name.insert(name.end(), 63, 'n');
    }
    name.push_back(0);
    return name;
}

// Three labels of 63 bytes and one of 61: 3 * 64 + 62 + 1 = 255 bytes.
Message LongestName()
{
    Message name = LongName(3);
    // The closing zero of the three-label name becomes the length byte of a fourth label, whose
    // text and new closing zero follow.
    name.back() = 61;
    name.insert(name.end(), 61, 'e');
    name.push_back(0);
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DnsReplyReader,
    ::testing::Values(
        ReaderCase{"RecordLengthRunsPastTheEnd",
                   ReplyBuilder(2).Mx(1, Name("ok")).Record(16, {'t', 'x', 't'}, 40).Bytes(), {"ok"}, false},
        ReaderCase{"MoreRecordsCountedThanSent", ReplyBuilder(3).Mx(1, Name("ok")).Bytes(), {"ok"}, false},
        ReaderCase{"MxNameLongerThanItsRecord", ReplyBuilder(2).Mx(1, Name("ok")).Mx(2, Name("long"), 4).Bytes(),
                   {"ok"}, false},
        ReaderCase{"MxNameShorterThanItsRecord",
                   ReplyBuilder(2).Mx(1, Name("ok")).Mx(2, Concat(Name("pad"), {0, 0}), 9).Bytes(), {"ok"}, false},
        // The second record's data start at 40: preference, then its exchange at 42.
        ReaderCase{"PointerToItself", ReplyBuilder(2).Mx(1, Name("ok")).Mx(2, Pointer(42)).Bytes(), {"ok"}, false},
        ReaderCase{"PointerForward",
                   ReplyBuilder(2).Mx(1, Name("ok")).Mx(2, Concat(Pointer(44), Name("z"))).Bytes(), {"ok"}, false},
        // A TXT record whose data at 40 are "a" and a pointer back to 40: the
        // name a.a.a... that never ends; the MX record after it points there.
        ReaderCase{"PointerLoop",
                   ReplyBuilder(3).Mx(1, Name("ok")).Record(16, {1, 'a', 0xC0, 40}).Mx(2, Pointer(40)).Bytes(),
                   {"ok"}, false},
        ReaderCase{"PointerCutInHalf", Concat(Concat(Header(2), kOkRecordOnly), {0xC0}), {"ok"}, false},
        ReaderCase{"LabelRunsPastTheEnd", Concat(Concat(Header(2), kOkRecordOnly), {9, 'a', 'b'}), {"ok"}, false},
        ReaderCase{"NameLongerThan255", ReplyBuilder(2).Mx(1, Name("ok")).Mx(2, LongName(4)).Bytes(), {"ok"}, false},
        ReaderCase{"NameOfExactly255",  // 3 labels of 63, one of 61: 3*64 + 62 + 1 bytes
                   ReplyBuilder(1).Mx(1, LongestName()).Bytes(),
                   {std::string(63, 'n') + "." + std::string(63, 'n') + "." + std::string(63, 'n') + "." +
                    std::string(61, 'e')},
                   true},
        ReaderCase{"PointerOnlyExchange", ReplyBuilder(2).Mx(1, Name("ok")).Mx(2, Pointer(25)).Bytes(),
                   {"ok", "ok"}, true},
        ReaderCase{"OtherTypesOnly", ReplyBuilder(1).Record(5, Name("alias.example")).Bytes(), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsReply, HeaderOnlyOrLessIsNoReply)
{
    // Length 12 is included: a complete header with nothing behind it still counts as no reply.
    // The next test starts at 13, the shortest length that does.
    for (std::size_t length = 0; length <= 12; ++length) {
        EXPECT_FALSE(ReadDnsReply(std::span(kTwoMxReversed.data(), length)).has_value()) << length;
    }
}

TEST(DnsReply, EveryTruncatedPrefixReadsSafelyAndKeepsWhatPrecedes)
{
    for (std::size_t length = 13; length < kTwoMxReversed.size(); ++length) {
        // A copy of exactly that size, so the sanitizers see any read beyond it.
        const Message prefix(kTwoMxReversed.begin(), kTwoMxReversed.begin() + static_cast<std::ptrdiff_t>(length));
        const std::optional<DnsReply> reply = ReadDnsReply(prefix);
        ASSERT_TRUE(reply.has_value()) << length;
        EXPECT_FALSE(reply->readToEnd) << length;
        // The first answer ends at offset 52. At exactly 52 bytes it is whole and kept, yet
        // readToEnd is false because the header announces a second one.
        const std::vector<std::string> expected =
            length >= 52 ? std::vector<std::string>{"backup.example.com"} : std::vector<std::string>{};
        EXPECT_EQ(Exchanges(*reply), expected) << length;
    }
}

TEST(DnsReply, ResponseCodeIsTheLowFourBitsOfByte3)
{
    Message reply = kTwoMxReversed;
    // The high four bits are set as well, so a reader that took the whole byte would return 0xF3
    // instead of 3.
    reply[3] = 0xF3;
    EXPECT_EQ(Read(reply).responseCode, 3);
}

// The name server knows example.com but holds no MX record for it.
const Message kNoAnswer = {
    0x01, 0x01, 0x85, 0x80,  // AA, RCODE 0
    0x00, 0x01, 0x00, 0x00,  // one question, no answer
    0x00, 0x00, 0x00, 0x00,
    7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0x00, 0x0F, 0x00, 0x01,
};

struct PlanCase {
    const char* name;
    Message reply;
    MxPlan::Kind kind;
    std::vector<std::string> exchanges;
    friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

class MxPlanOf : public ::testing::TestWithParam<PlanCase> {};

TEST_P(MxPlanOf, Reply)
{
    const MxPlan plan = PlanMailExchangers(GetParam().reply);
    EXPECT_EQ(plan.kind, GetParam().kind);
    EXPECT_EQ(plan.exchanges, GetParam().exchanges);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MxPlanOf,
    ::testing::Values(
        PlanCase{"NoSuchDomain", ReplyBuilder(1, 3).Mx(1, Name("mx")).Bytes(), MxPlan::Kind::kFailed, {}},
        PlanCase{"ServerFailure", ReplyBuilder(0, 2).Raw({0}).Bytes(), MxPlan::Kind::kFailed, {}},
        PlanCase{"HeaderOnly", Header(0), MxPlan::Kind::kFailed, {}},
        PlanCase{"AnswerCountZero", kNoAnswer, MxPlan::Kind::kOwnAddress, {}},
        PlanCase{"NoQuestionNoRecords", Concat(Header(0), {0}), MxPlan::Kind::kOwnAddress, {}},
        PlanCase{"OnlyOtherTypes", ReplyBuilder(1).Record(5, Name("alias.example")).Bytes(),
                 MxPlan::Kind::kOwnAddress, {}},
        PlanCase{"NullMx", ReplyBuilder(1).Mx(0, {0}).Bytes(), MxPlan::Kind::kExchanges, {}},
        PlanCase{"CutShortBeforeAnyMx", ReplyBuilder(1).Record(5, Name("alias"), 90).Bytes(),
                 MxPlan::Kind::kExchanges, {}},
        PlanCase{"SingleMx", ReplyBuilder(1).Mx(7, Name("only.example")).Bytes(), MxPlan::Kind::kExchanges,
                 {"only.example"}},
        PlanCase{"RootExchangeAmongOthers", ReplyBuilder(2).Mx(0, {0}).Mx(5, Name("mx")).Bytes(),
                 MxPlan::Kind::kExchanges, {"mx"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
