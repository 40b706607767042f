/*
 * Checks the bytes of an MX query and the limits on the domain it may ask for, without any socket.
 * The byte tests build a query through QueryFor and compare it whole with one put together by hand
 * from the fixed header, a name in wire form and the type and class. The limit tests run the
 * predicate and the builder on the same domain, so the two cannot drift apart. The last test draws
 * identifiers in bulk and judges their spread.
 */
#include "DnsQuery.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace mailagent {
namespace {

// Its two bytes differ, so a builder that wrote them in the wrong order would fail the comparison.
constexpr std::uint16_t kIdentifier = 0xBEEF;

std::vector<std::uint8_t> QueryFor(const std::string& domain)
{
    DnsBuffer buffer;
    buffer.fill(0xAA);  // the builder must zero what it does not write
    const std::size_t length = BuildMxQuery(domain, kIdentifier, buffer);
    // A refused domain has length 0 and so gives an empty vector.
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)};
}

const std::vector<std::uint8_t> kHeader = {
    0xBE, 0xEF,  // identifier, as given
    0x01, 0x00,  // RD set, everything else clear
    0x00, 0x01,  // one question
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no other records
};

// Takes the name already in wire form, length bytes and closing zero included.
std::vector<std::uint8_t> WithHeaderAndTail(std::vector<std::uint8_t> name)
{
    std::vector<std::uint8_t> query = kHeader;
    query.insert(query.end(), name.begin(), name.end());
    query.insert(query.end(), {0x00, 0x0F, 0x00, 0x01});  // QTYPE MX, QCLASS IN
    return query;
}

// The domain is dotted text; qname is the same name as length-prefixed labels ending in a zero
// byte.
struct QueryCase {
    const char* name;
    std::string domain;
    std::vector<std::uint8_t> qname;
    friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }
};

class MxQueryBytes : public ::testing::TestWithParam<QueryCase> {};

TEST_P(MxQueryBytes, AreTheQueryForTheDomain)
{
    EXPECT_EQ(QueryFor(GetParam().domain), WithHeaderAndTail(GetParam().qname));
}

const std::vector<std::uint8_t> kExampleComName = {
    7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
};

INSTANTIATE_TEST_SUITE_P(
    Domains, MxQueryBytes,
    ::testing::Values(
        QueryCase{"TwoLabels", "example.com", kExampleComName},
        QueryCase{"FinalDotAddsNoSecondZero", "example.com.", kExampleComName},
        QueryCase{"SingleLabel", "localhost", {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0}},
        QueryCase{"CaseKept", "ExAmple.COM", {7, 'E', 'x', 'A', 'm', 'p', 'l', 'e', 3, 'C', 'O', 'M', 0}},
        QueryCase{"OneByteLabels", "a.b.c", {1, 'a', 1, 'b', 1, 'c', 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// 12 header bytes, 1+7+1+3+1 for the name and 4 for type and class make 29.
TEST(MxQuery, TwoLabelsOfSevenAndThreeBytesGiveTwentyNineBytes)
{
    const std::vector<std::uint8_t> query = QueryFor("example.com");
    // Stops here on a wrong size, since stepping back 4 from the end of a shorter vector would be
    // undefined.
    ASSERT_EQ(query.size(), 29u);
    EXPECT_EQ(std::vector<std::uint8_t>(query.end() - 4, query.end()),
              (std::vector<std::uint8_t>{0x00, 0x0F, 0x00, 0x01}));
}

// Joins equal labels with dots and adds no final dot: Labels(4, 62) is 4*62 + 3 = 251 characters.
std::string Labels(std::size_t count, std::size_t length)
{
    std::string domain;
    for (std::size_t i = 0; i < count; ++i) {
        domain += (i == 0 ? "" : ".") + std::string(length, 'a');
    }
    return domain;
}

struct LimitCase {
    const char* name;
    std::string domain;
    bool queryable;
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class MxQueryLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MxQueryLimits, RefuseWhatRfc1035Forbids)
{
    const LimitCase& c = GetParam();
    EXPECT_EQ(IsQueryableDomain(c.domain), c.queryable);
    DnsBuffer buffer;
    // Filled with nonzero bytes so that the zeros expected after a refusal must come from the
    // builder.
    buffer.fill(0xAA);
    const std::size_t length = BuildMxQuery(c.domain, kIdentifier, buffer);
    // Length 0 is how the builder reports a refusal.
    EXPECT_EQ(length != 0, c.queryable);
    if (!c.queryable) {
        EXPECT_EQ(buffer, DnsBuffer{}) << "a refused domain leaves the buffer zeroed";
    } else {
        EXPECT_LE(length, kDnsMessageSize);
    }
}

// 4 labels of 62 bytes and one of 1: 4*63 + 2 + 1 = 255 bytes on the wire.
const std::string kLongestName = Labels(4, 62) + ".a";

// The cases sit in pairs on either side of a limit: a label of 63 bytes passes and 64 fails.
// Lengthening the last label of the longest name from "a" to "aa" takes it from 255 to 256 wire
// bytes, while a final dot adds none.
INSTANTIATE_TEST_SUITE_P(
    Domains, MxQueryLimits,
    ::testing::Values(
        LimitCase{"Empty", "", false},
        LimitCase{"OnlyTheRoot", ".", false},
        LimitCase{"LeadingDot", ".example.com", false},
        LimitCase{"EmptyInnerLabel", "example..com", false},
        LimitCase{"TwoFinalDots", "example.com..", false},
        LimitCase{"LabelOf63", Labels(1, 63) + ".com", true},
        LimitCase{"LabelOf64", Labels(1, 64) + ".com", false},
        LimitCase{"NameOf255", kLongestName, true},
        LimitCase{"NameOf255WithFinalDot", kLongestName + ".", true},
        LimitCase{"NameOf256", kLongestName + "a", false}),
    [](const auto& info) { return std::string(info.param.name); });

// 12 + 255 + 4 = 271 bytes, so the name limit counts the length bytes and the closing zero.
TEST(MxQuery, LongestNameFillsItsBytesExactly)
{
    EXPECT_EQ(QueryFor(kLongestName).size(), kDnsHeaderSize + kMaxNameLength + 4);
}

// 4096 draws of a uniform 16-bit value repeat about 120 times and hit every
// high byte; a fixed or counting identifier fails one or the other by far.
TEST(MxQuery, IdentifiersAreDrawnAtRandom)
{
    constexpr int kDraws = 4096;
    std::set<std::uint16_t> seen;
    std::set<std::uint8_t> highBytes;
    for (int i = 0; i < kDraws; ++i) {
        const std::optional<std::uint16_t> identifier = RandomQueryIdentifier();
        ASSERT_TRUE(identifier.has_value());
        seen.insert(*identifier);
        highBytes.insert(static_cast<std::uint8_t>(*identifier >> 8));
    }
    EXPECT_GT(seen.size(), 3800u) << "identifiers repeat far more often than chance";
    // Each high byte is expected about 16 times in 4096 draws, so a missing one is very unlikely
    // by chance; a counter would touch only 16 or 17 of them.
    EXPECT_EQ(highBytes.size(), 256u);
}

}  // namespace
}  // namespace mailagent
