/*
 * Feeds hand-built DNS messages to the reply reader, to the planner that turns MX records into an
 * ordered list of hosts, and to the check that a reply belongs to its query. Fixed byte arrays
 * serve where exact offsets matter; a small builder assembles other messages and can state counts
 * and lengths that disagree with the bytes that follow. Parameterised suites pair a message with
 * the outcome expected, so a new case is usually a new row. Pointers count from the first header
 * byte, so inserting a byte shifts the offsets that later bytes and tests name.
 */
#include "DnsReply.h"

#include <gtest/gtest.h>

#include <algorithm>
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

std::vector<std::string> Exchanges(const DnsReply& reply)
{
    std::vector<std::string> names;
    for (const MxRecord& record : reply.mailExchangers) {
        names.push_back(record.exchange);
    }
    return names;
}

// Fails the test when no reply comes back, but goes on with a default DnsReply, so the caller's
// expectations never touch an empty optional. ASSERT would not compile here, as it returns without
// a value. readToEnd is left to the caller, because several tests read damaged messages on
// purpose.
DnsReply Read(const Message& message)
{
    const std::optional<DnsReply> reply = ReadDnsReply(message);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(DnsReply{});
}

// The reader must not sort: 20 stays before 10, as in the message. Both names end in a pointer to
// offset 12, so labels before and behind a pointer have to be joined.
TEST(DnsReply, ReadsMxRecordsInReplyOrderWithPreferences)
{
    const DnsReply reply = Read(kTwoMxReversed);
    EXPECT_EQ(reply.responseCode, 0);
    EXPECT_TRUE(reply.readToEnd);
    ASSERT_EQ(reply.mailExchangers.size(), 2u);
    EXPECT_EQ(reply.mailExchangers[0].preference, 20);
    EXPECT_EQ(reply.mailExchangers[0].exchange, "backup.example.com");
    EXPECT_EQ(reply.mailExchangers[1].preference, 10);
    EXPECT_EQ(reply.mailExchangers[1].exchange, "mx.example.com");
}

TEST(MxPlan, TriesLowestPreferenceFirst)
{
    const MxPlan plan = PlanMailExchangers(kTwoMxReversed, "example.com");
    EXPECT_EQ(plan.kind, MxPlan::Kind::kExchanges);
    EXPECT_EQ(plan.exchanges, (std::vector<std::string>{"mx.example.com", "backup.example.com"}));
}

// No question; MX records owned by "a" in every section; equal preferences;
// a duplicate; an A record between them; a name of labels alone. The header
// says how many of them are answers.
Message SectionsAndTies(std::uint8_t answers, std::uint8_t authority, std::uint8_t additional)
{
    // The three counts divide the same five records and should add up to 5. (2, 1, 2) puts "mx1"
    // and the A record in the answer section, "mx2" in authority, and the repeated "mx1" and "mx3"
    // in additional.
    return {
        0x01, 0x01, 0x81, 0x80,  // RCODE 0
        0x00, 0x00, 0x00, answers, 0x00, authority, 0x00, additional,  // no question
        // offset 12: owner "a" (labels), MX, RDLENGTH 7, preference 5, "mx1" + root
        1, 'a', 0, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x07,
        0x00, 0x05, 3, 'm', 'x', '1', 0,
        // offset 32: owner -> 12, A, RDLENGTH 4, 127.0.0.1 (skipped)
        0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 127, 0, 0, 1,
        // offset 48: owner -> 12, MX, RDLENGTH 7, preference 5, "mx2" + root
        0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x07,
        0x00, 0x05, 3, 'm', 'x', '2', 0,
        // offset 67: owner -> 12, MX, RDLENGTH 4, preference 5, pointer -> 27 ("mx1")
        0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04,
        0x00, 0x05, 0xC0, 0x1B,
        // offset 83: owner -> 12, MX, RDLENGTH 7, preference 1, "mx3" + root
        0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x07,
        0x00, 0x01, 3, 'm', 'x', '3', 0,
    };
}

// Authority and additional records answer no question of ours: a name
// server (or a forger) may put anything there.
TEST(DnsReply, ReadsOnlyTheAnswerSection)
{
    // One of the two answers is the A record, so a single exchange remains. "mx3" has the lowest
    // preference, 1, and would lead the plan if the additional section were read.
    const DnsReply reply = Read(SectionsAndTies(2, 1, 2));
    EXPECT_TRUE(reply.readToEnd);
    EXPECT_EQ(Exchanges(reply), (std::vector<std::string>{"mx1"}));
    EXPECT_EQ(PlanMailExchangers(SectionsAndTies(2, 1, 2), "a").exchanges, (std::vector<std::string>{"mx1"}));
}

// With all five records as answers, the A record is stepped over and four exchanges remain. The
// repeated "mx1" is a bare pointer to offset 27 and still counts as an entry of its own.
TEST(DnsReply, KeepsDuplicatesOfTheAnswerSection)
{
    const DnsReply reply = Read(SectionsAndTies(5, 0, 0));
    EXPECT_TRUE(reply.readToEnd);
    EXPECT_EQ(Exchanges(reply), (std::vector<std::string>{"mx1", "mx2", "mx1", "mx3"}));
    for (const MxRecord& record : reply.mailExchangers) {
        EXPECT_EQ(record.owner, "a");
    }
}

// Ordering has to be stable: "mx3" (1) moves to the front, while the three records of preference 5
// stay as mx1, mx2, mx1. Asking for "A." when the owner is "a" also shows that case and a final
// dot do not affect the match.
TEST(MxPlan, EqualPreferencesKeepReplyOrder)
{
    const MxPlan plan = PlanMailExchangers(SectionsAndTies(5, 0, 0), "A.");
    EXPECT_EQ(plan.exchanges, (std::vector<std::string>{"mx3", "mx1", "mx2", "mx1"}));
}

// Builds a reply without a question whose records the test appends.
class ReplyBuilder {
public:
    // The record count goes into the answer field, high byte first, and is not checked against
    // what is appended, so a test can claim more than it sends. The other three counts stay 0,
    // which puts the first record at offset 12. The response code shares its byte with the 0x80
    // flag and must stay within 0 to 15.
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
    // The records after this one are owned by `owner` (wire form), not the root.
    ReplyBuilder& OwnedBy(const Message& owner)
    {
        owner_ = owner;
        return *this;
    }
    ReplyBuilder& Truncated()
    {
        bytes_[2] |= 0x02;
        return *this;
    }
    // A record whose data are `data`, with the stated length `length`.
    ReplyBuilder& Record(std::uint16_t type, const Message& data, int length = -1)
    {
        // A negative length means the true size of the data. Any other value is written as it
        // stands: Record(16, {'t', 'x', 't'}, 40) announces 40 bytes and delivers 3.
        const auto stated = static_cast<std::uint16_t>(length < 0 ? data.size() : static_cast<std::size_t>(length));
        // The order is owner, type, class IN, a TTL of 0, the stated length, then the data. With
        // the root as owner, 1 + 10 = 11 bytes precede the data; the offsets in the cases below
        // build on that.
        Raw(owner_);
        Raw({static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, 0x01, 0, 0, 0, 0,
             static_cast<std::uint8_t>(stated >> 8), static_cast<std::uint8_t>(stated)});
        return Raw(data);
    }
    // The length covers the two preference bytes as well as the name: Mx(2, Name("long"), 4)
    // carries 8 bytes but states 4, which leaves 2 of the 6 name bytes inside the record.
    ReplyBuilder& Mx(std::uint16_t preference, const Message& name, int length = -1)
    {
        Message data = {static_cast<std::uint8_t>(preference >> 8), static_cast<std::uint8_t>(preference)};
        data.insert(data.end(), name.begin(), name.end());
        return Record(kTypeMxForTests, data, length);
    }
    std::size_t Size() const { return bytes_.size(); }
    // Refers into the builder, so on a temporary builder it has to be copied within the same
    // expression, as the case tables do by storing it in a Message.
    const Message& Bytes() const { return bytes_; }

    static constexpr std::uint16_t kTypeMxForTests = 15;
    static constexpr std::uint16_t kTypeCnameForTests = 5;

private:
    Message bytes_;
    Message owner_ = {0};
};

// Writes a length byte before each label and a zero at the end: "far.example" becomes 13 bytes, 1
// + 3 + 1 + 7 + 1. The name must not be empty or end in a dot, since either adds an empty label
// and so a second zero; the root is therefore written as {0}. Label lengths are not checked.
Message Name(const std::string& dotted)
{
    Message name;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
        name.push_back(static_cast<std::uint8_t>(dot - start));
        name.insert(name.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                    dotted.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    name.push_back(0);
    return name;
}

// The top two bits mark a pointer and the other 14 hold the offset: 310 (0x136) becomes 0xC1 0x36.
// Offsets above 0x3FFF do not fit.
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
    // Taken before the MX record is appended, while the far name still ends the message: 12 + 11 +
    // 300 = 323, less its 13 bytes, gives 310.
    const std::size_t farOffset = builder.Size() - far.size();
    // Guards the test itself: at 255 or below, the high offset bits would be 0 and a reader that
    // ignored them would still pass.
    ASSERT_GT(farOffset, 255u);
    Message name = {4, 'm', 'a', 'i', 'l'};
    const Message pointer = Pointer(farOffset);
    name.insert(name.end(), pointer.begin(), pointer.end());
    builder.Mx(10, name);

    const DnsReply reply = Read(builder.Bytes());
    EXPECT_TRUE(reply.readToEnd);
    EXPECT_EQ(Exchanges(reply), (std::vector<std::string>{"mail.far.example"}));
}

// A message and what the reader should make of it. The name becomes part of the test name, so it
// has to be unique within the suite and consist of letters, digits and underscores.
struct ReaderCase {
    const char* name;
    Message reply;
    std::vector<std::string> exchanges;
    bool readToEnd;
    friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

class DnsReplyReader : public ::testing::TestWithParam<ReaderCase> {};

// A fault must cost neither the records before it nor the reply as a whole, since Read fails the
// test when there is none.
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
// Drops the 12 header bytes so that the record can follow a header with another count. It has to
// stay below kOkRecord, because constants of one source file are initialised in the order of their
// definition.
const Message kOkRecordOnly(kOkRecord.begin() + 12, kOkRecord.end());

// A label takes 1 + 63 = 64 bytes, 63 being the longest allowed. LongName(4) is 4 * 64 + 1 = 257
// bytes, just over the limit of 255 for a whole name.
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
    // The closing zero turns into the length byte of a fourth label; a new zero closes the name
    // below.
    name.back() = 61;
    name.insert(name.end(), 61, 'e');
    name.push_back(0);
    return name;
}

// Most rows start with the good record "ok" at offsets 12 to 28, so the second record starts at 29
// and its data at 40. A fault after it must leave just "ok" and readToEnd false; a name that ends
// before its record does is a fault too, as "pad" with two spare bytes shows. The last three rows
// are sound and must be read to the end: the longest legal name, an exchange that is only a
// pointer back to 25, and a reply without an MX record.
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
        ReaderCase{"OtherTypesOnly", ReplyBuilder(1).Record(16, Name("text.example")).Bytes(), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsReply, HeaderOnlyOrLessIsNoReply)
{
    // Includes 12 itself: a bare header counts as no reply. One byte more is enough to get one,
    // which is where the next test starts.
    for (std::size_t length = 0; length <= 12; ++length) {
        EXPECT_FALSE(ReadDnsReply(std::span(kTwoMxReversed.data(), length)).has_value()) << length;
    }
}

TEST(DnsReply, EveryTruncatedPrefixReadsSafelyAndKeepsWhatPrecedes)
{
    // Ends one byte short of the full 71, so no prefix may claim to have been read to the end.
    for (std::size_t length = 13; length < kTwoMxReversed.size(); ++length) {
        // A copy of exactly that size, so the sanitizers see any read beyond it.
        const Message prefix(kTwoMxReversed.begin(), kTwoMxReversed.begin() + static_cast<std::ptrdiff_t>(length));
        const std::optional<DnsReply> reply = ReadDnsReply(prefix);
        ASSERT_TRUE(reply.has_value()) << length;
        EXPECT_FALSE(reply->readToEnd) << length;
        // The first answer occupies offsets 29 to 51, so 52 bytes are the least that hold it
        // whole. At 51 the second byte of its pointer is missing and nothing is reported.
        const std::vector<std::string> expected =
            length >= 52 ? std::vector<std::string>{"backup.example.com"} : std::vector<std::string>{};
        EXPECT_EQ(Exchanges(*reply), expected) << length;
    }
}

TEST(DnsReply, ResponseCodeIsTheLowFourBitsOfByte3)
{
    Message reply = kTwoMxReversed;
    // The high half, 0xF0, holds other flags and has to be masked off, so the code is 3 and not
    // 243.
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

// A reply, the domain asked for and the plan expected. In the rows below kOwnAddress goes with a
// complete reply that has no MX record for the domain, kFailed with an error code, a bare header
// or a CNAME loop.
struct PlanCase {
    const char* name;
    Message reply;
    std::string domain;  // the builder's records are owned by the root, "."
    MxPlan::Kind kind;
    // May be empty under kExchanges: the reply was cut, or held nothing but several root
    // exchanges, so neither kOwnAddress nor kNullMx may be concluded.
    std::vector<std::string> exchanges;
    friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

class MxPlanOf : public ::testing::TestWithParam<PlanCase> {};

TEST_P(MxPlanOf, Reply)
{
    const MxPlan plan = PlanMailExchangers(GetParam().reply, GetParam().domain);
    EXPECT_EQ(plan.kind, GetParam().kind);
    EXPECT_EQ(plan.exchanges, GetParam().exchanges);
}

// Some rows without records append a zero byte, because a bare 12-byte header is no reply and
// would give kFailed for that reason alone. A null MX takes a complete reply whose only MX record
// for the domain names the root; its preference does not matter. Beside a real exchange the root
// is just left out. Records of other owners are ignored even with a lower preference, 0 for "trap"
// against 9. Where the asked name has a CNAME, the MX record at the end of the chain counts, not
// one owned by the asked name.
INSTANTIATE_TEST_SUITE_P(
    Replies, MxPlanOf,
    ::testing::Values(
        PlanCase{"NoSuchDomain", ReplyBuilder(1, 3).Mx(1, Name("mx")).Bytes(), ".", MxPlan::Kind::kFailed, {}},
        PlanCase{"ServerFailure", ReplyBuilder(0, 2).Raw({0}).Bytes(), ".", MxPlan::Kind::kFailed, {}},
        PlanCase{"HeaderOnly", Header(0), ".", MxPlan::Kind::kFailed, {}},
        PlanCase{"AnswerCountZero", kNoAnswer, "example.com", MxPlan::Kind::kOwnAddress, {}},
        PlanCase{"NoQuestionNoRecords", Concat(Header(0), {0}), ".", MxPlan::Kind::kOwnAddress, {}},
        PlanCase{"OnlyOtherTypes", ReplyBuilder(1).Record(16, {1, 'x'}).Bytes(), ".", MxPlan::Kind::kOwnAddress,
                 {}},
        // RFC 7505: one MX record whose exchange is the root.
        PlanCase{"NullMx", ReplyBuilder(1).Mx(0, {0}).Bytes(), ".", MxPlan::Kind::kNullMx, {}},
        PlanCase{"NullMxOfOtherPreference", ReplyBuilder(1).Mx(10, {0}).Bytes(), ".", MxPlan::Kind::kNullMx, {}},
        PlanCase{"NullMxOfTheAskedNameAmongOthers",
                 ReplyBuilder(2).OwnedBy(Name("evil.test")).Mx(1, Name("trap")).OwnedBy(Name("example.com")).Mx(0, {0})
                     .Bytes(),
                 "example.com", MxPlan::Kind::kNullMx, {}},
        PlanCase{"NullMxOfAnotherName", ReplyBuilder(1).OwnedBy(Name("evil.test")).Mx(0, {0}).Bytes(), "example.com",
                 MxPlan::Kind::kOwnAddress, {}},
        PlanCase{"NullMxAtTheEndOfACname",
                 ReplyBuilder(2)
                     .OwnedBy(Name("mail.example.com"))
                     .Record(ReplyBuilder::kTypeCnameForTests, Name("nomail.example.net"))
                     .OwnedBy(Name("nomail.example.net"))
                     .Mx(0, {0})
                     .Bytes(),
                 "mail.example.com", MxPlan::Kind::kNullMx, {}},
        // Cut short, the reply has not shown the root to be the only exchange.
        PlanCase{"NullMxInATruncatedReply", ReplyBuilder(1).Truncated().Mx(0, {0}).Bytes(), ".",
                 MxPlan::Kind::kExchanges, {}},
        PlanCase{"NullMxTwice", ReplyBuilder(2).Mx(0, {0}).Mx(0, {0}).Bytes(), ".", MxPlan::Kind::kExchanges, {}},
        PlanCase{"CutShortBeforeAnyMx", ReplyBuilder(1).Record(5, Name("alias"), 90).Bytes(), ".",
                 MxPlan::Kind::kExchanges, {}},
        PlanCase{"SingleMx", ReplyBuilder(1).Mx(7, Name("only.example")).Bytes(), ".", MxPlan::Kind::kExchanges,
                 {"only.example"}},
        PlanCase{"RootExchangeAmongOthers", ReplyBuilder(2).Mx(0, {0}).Mx(5, Name("mx")).Bytes(), ".",
                 MxPlan::Kind::kExchanges, {"mx"}},
        // A truncated answer has not shown that the domain has no MX record.
        PlanCase{"TruncatedWithoutMx", ReplyBuilder(0).Truncated().Raw({0}).Bytes(), ".",
                 MxPlan::Kind::kExchanges, {}},
        PlanCase{"OwnedByAnotherName", ReplyBuilder(1).OwnedBy(Name("evil.test")).Mx(1, Name("trap")).Bytes(),
                 "example.com", MxPlan::Kind::kOwnAddress, {}},
        PlanCase{"OwnerInOtherCase",
                 ReplyBuilder(1).OwnedBy(Name("EXAMPLE.com")).Mx(1, Name("mx.example.com")).Bytes(),
                 "example.COM.", MxPlan::Kind::kExchanges, {"mx.example.com"}},
        PlanCase{"OnlyTheAskedNamesAmongOthers",
                 ReplyBuilder(2)
                     .OwnedBy(Name("evil.test"))
                     .Mx(0, Name("trap"))
                     .OwnedBy(Name("example.com"))
                     .Mx(9, Name("mx.example.com"))
                     .Bytes(),
                 "example.com", MxPlan::Kind::kExchanges, {"mx.example.com"}},
        PlanCase{"CnameChainFollowed",
                 ReplyBuilder(4)
                     .OwnedBy(Name("mail.example.com"))
                     .Record(ReplyBuilder::kTypeCnameForTests, Name("relay.example.net"))
                     .OwnedBy(Name("relay.example.net"))
                     .Record(ReplyBuilder::kTypeCnameForTests, Name("hub.example.org"))
                     .OwnedBy(Name("hub.example.org"))
                     .Mx(5, Name("mx.example.org"))
                     .OwnedBy(Name("mail.example.com"))
                     .Mx(1, Name("trap.example.com"))
                     .Bytes(),
                 "mail.example.com", MxPlan::Kind::kExchanges, {"mx.example.org"}},
        PlanCase{"CnameWithoutMxMeansTheOwnAddress",
                 ReplyBuilder(1)
                     .OwnedBy(Name("mail.example.com"))
                     .Record(ReplyBuilder::kTypeCnameForTests, Name("relay.example.net"))
                     .Bytes(),
                 "mail.example.com", MxPlan::Kind::kOwnAddress, {}},
        PlanCase{"CnameLoopAscertainsNothing",
                 ReplyBuilder(3)
                     .OwnedBy(Name("a.test"))
                     .Record(ReplyBuilder::kTypeCnameForTests, Name("b.test"))
                     .OwnedBy(Name("b.test"))
                     .Record(ReplyBuilder::kTypeCnameForTests, Name("a.test"))
                     .Mx(1, Name("trap"))
                     .Bytes(),
                 "a.test", MxPlan::Kind::kFailed, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The question of kTwoMxReversed (example.com MX IN) with one field changed.
struct AnswerCase {
    const char* name;
    // Counted from the start of the message: identifier at 0, flags at 2, question count at 4,
    // name from 12, type at 25, class at 27.
    std::size_t offset;
    std::vector<std::uint8_t> bytes;  // written at `offset`
    std::string domain;
    bool answers;
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class MxQueryAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(MxQueryAnswer, IsTakenOnlyWhenItMatchesTheQuery)
{
    const AnswerCase& c = GetParam();
    Message reply = kTwoMxReversed;
    // Overwrites in place, so the size and the later offsets hold; an empty list changes nothing.
    // Offset plus bytes must stay within the message.
    std::copy(c.bytes.begin(), c.bytes.end(), reply.begin() + static_cast<std::ptrdiff_t>(c.offset));
    // Read asks only that a reply came back, not that it was read to the end. That suits the rows
    // with a changed question count, where the records no longer begin where the count implies.
    EXPECT_EQ(AnswersMxQuery(Read(reply), 0x0101, c.domain), c.answers);
}

// Byte 2 packs the response bit (0x80), the opcode (0x78) and RD (0x01): 0x01 clears the response
// bit, 0x89 is opcode 1 and 0x91 opcode 2. Writing 'y' at 14 makes the name "eyample.com".
// ParentDomainAsked makes sure that "com" does not match merely as the ending of the name.
INSTANTIATE_TEST_SUITE_P(
    Fields, MxQueryAnswer,
    ::testing::Values(
        AnswerCase{"Unchanged", 0, {}, "example.com", true},
        AnswerCase{"NameInOtherCaseAndFinalDot", 13, {'E', 'X'}, "example.COM.", true},
        AnswerCase{"OtherIdentifier", 0, {0x01, 0x02}, "example.com", false},
        AnswerCase{"NoResponseBit", 2, {0x01}, "example.com", false},
        AnswerCase{"InverseQueryOpcode", 2, {0x89}, "example.com", false},
        AnswerCase{"StatusOpcode", 2, {0x91}, "example.com", false},
        AnswerCase{"NoQuestion", 4, {0x00, 0x00}, "example.com", false},
        AnswerCase{"TwoQuestions", 4, {0x00, 0x02}, "example.com", false},
        AnswerCase{"OtherName", 14, {'y'}, "example.com", false},
        AnswerCase{"OtherDomainAsked", 0, {}, "example.net", false},
        AnswerCase{"ParentDomainAsked", 0, {}, "com", false},
        AnswerCase{"TypeA", 25, {0x00, 0x01}, "example.com", false},
        AnswerCase{"ClassChaos", 27, {0x00, 0x03}, "example.com", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsReply, ReadsTheHeaderFlags)
{
    Message reply = kTwoMxReversed;
    reply[2] = 0x83;  // QR, TC, RD
    const DnsReply read = Read(reply);
    EXPECT_TRUE(read.isResponse);
    EXPECT_TRUE(read.truncated);
    EXPECT_EQ(read.opcode, 0);
    EXPECT_EQ(read.identifier, 0x0101);
    ASSERT_TRUE(read.question.has_value());
    EXPECT_EQ(read.question->name, "example.com");
    // The counterpart: byte 2 is 0x81 here, which differs from 0x83 in the TC bit alone.
    EXPECT_FALSE(Read(kTwoMxReversed).truncated);
}

}  // namespace
}  // namespace mailagent
