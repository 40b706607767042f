// The TXT reader: strings of one record joined, only the records of the name
// asked (or of its CNAME chain's end), NXDOMAIN and an empty answer told
// apart from a failure, and nothing read past a record.
#include "TxtLookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DnsQuery.h"

namespace mailagent {
namespace {

using ::testing::ElementsAre;
using Message = std::vector<std::uint8_t>;

// The two bytes differ, so an identifier read in the wrong byte order does not match.
constexpr std::uint16_t kId = 0x1234;
constexpr std::uint16_t kTypeCname = 5;
const std::string kName = "s1._domainkey.example.org";

void PutU16(Message& m, std::uint16_t v)
{
    m.push_back(static_cast<std::uint8_t>(v >> 8));
    m.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Writes names in full, without compression pointers. An empty name gives the single zero of the
// root, and a final dot adds no empty label.
void PutName(Message& m, const std::string& name)
{
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        m.push_back(static_cast<std::uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    m.push_back(0);
}

struct Answer {
    std::string owner;
    std::uint16_t type;
    Message data;
};

// Each string stands behind a one-byte length, so it may have at most 255 bytes; a longer one
// would wrap the length and garble the data.
Message TxtData(const std::vector<std::string>& strings)
{
    Message data;
    for (const std::string& s : strings) {
        data.push_back(static_cast<std::uint8_t>(s.size()));
        data.insert(data.end(), s.begin(), s.end());
    }
    return data;
}

Message NameData(const std::string& name)
{
    Message data;
    PutName(data, name);
    return data;
}

// The question names kName whatever the answers own, and the answer count follows the list. The
// TTL is written as two halves, 0 and 300. The rcode shares its byte with the 0x80 flag and must
// stay within 0 to 15.
Message Reply(const std::vector<Answer>& answers, std::uint8_t rcode = 0, std::uint16_t id = kId,
              std::uint16_t qtype = kTypeTxt)
{
    Message m;
    PutU16(m, id);
    m.push_back(0x81);  // QR, RD
    m.push_back(static_cast<std::uint8_t>(0x80 | rcode));
    PutU16(m, 1);
    PutU16(m, static_cast<std::uint16_t>(answers.size()));
    PutU16(m, 0);
    PutU16(m, 0);
    PutName(m, kName);
    PutU16(m, qtype);
    PutU16(m, kClassIn);
    for (const Answer& a : answers) {
        PutName(m, a.owner);
        PutU16(m, a.type);
        PutU16(m, kClassIn);
        PutU16(m, 0);
        PutU16(m, 300);
        PutU16(m, static_cast<std::uint16_t>(a.data.size()));
        m.insert(m.end(), a.data.begin(), a.data.end());
    }
    return m;
}

TEST(TxtAnswer, JoinsTheStringsOfEachRecordOfTheNameAsked)
{
    // 255 is the longest string a length byte allows, so a longer value has to continue in a
    // further string, and the pieces join without a separator. The foreign record between the two
    // of kName must neither be reported nor end the reading.
    std::string first(255, 'a');
    TxtAnswer answer = ReadTxtAnswer(
        Reply({{kName, kTypeTxt, TxtData({"v=DKIM1; k=rsa; p=", first, "b"})},
               {"other.example.org", kTypeTxt, TxtData({"not ours"})},
               {kName, kTypeTxt, TxtData({"second"})}}),
        kId, kName);
    EXPECT_EQ(answer.kind, TxtAnswer::Kind::kRecords);
    EXPECT_THAT(answer.records, ElementsAre("v=DKIM1; k=rsa; p=" + first + "b", "second"));
}

TEST(TxtAnswer, FollowsTheCnameChainToItsEnd)
{
    // The TXT record belongs to the CNAME's target, so it is found only by following the alias
    // from the name asked.
    TxtAnswer answer = ReadTxtAnswer(Reply({{kName, kTypeCname, NameData("keys.example.net")},
                                            {"keys.example.net", kTypeTxt, TxtData({"v=DKIM1; p=x"})}}),
                                     kId, kName);
    EXPECT_THAT(answer.records, ElementsAre("v=DKIM1; p=x"));
}

TEST(TxtAnswer, TellsNoRecordFromFailure)
{
    const Message full = Reply({});
    // kNoRecord means that the server answered and there is nothing, kFailed that nothing was
    // learned: RCODE 3 is the first, RCODE 2 the second. A TXT record of the right name still
    // gives kFailed when the identifier or the question type is not that of the query.
    struct Row {
        const char* what;
        Message reply;
        TxtAnswer::Kind kind;
    } rows[] = {
        {"NXDOMAIN", Reply({}, 3), TxtAnswer::Kind::kNoRecord},
        {"no answer", Reply({}), TxtAnswer::Kind::kNoRecord},
        {"only another name's TXT", Reply({{"x.example.org", kTypeTxt, TxtData({"v=spf1"})}}), TxtAnswer::Kind::kNoRecord},
        {"SERVFAIL", Reply({}, 2), TxtAnswer::Kind::kFailed},
        {"another query's identifier", Reply({{kName, kTypeTxt, TxtData({"x"})}}, 0, kId + 1), TxtAnswer::Kind::kFailed},
        {"an answer to an MX question", Reply({{kName, kTypeTxt, TxtData({"x"})}}, 0, kId, kTypeMx), TxtAnswer::Kind::kFailed},
        {"only a header", Message(full.begin(), full.begin() + 12), TxtAnswer::Kind::kFailed},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ReadTxtAnswer(row.reply, kId, kName).kind, row.kind) << row.what;
}

TEST(TxtAnswer, StopsAtARecordThatRunsPastItsData)
{
    Message good = TxtData({"good"});
    Message overlong = TxtData({"bad"});
    overlong[0] = 9;  // the string claims 9 bytes, the record holds 3
    // The record length stays right at 4 bytes and only the inner length is false. Reading ends
    // there all the same, so the third record, sound in itself, is not reported and "good" appears
    // once.
    Message reply = Reply({{kName, kTypeTxt, good}, {kName, kTypeTxt, overlong}, {kName, kTypeTxt, good}});
    EXPECT_THAT(ReadTxtAnswer(reply, kId, kName).records, ElementsAre("good"));
    // Every cut of the reply is read without reading past it.
    for (std::size_t size = 0; size < reply.size(); ++size)
        ReadTxtAnswer(std::span<const std::uint8_t>(reply.data(), size), kId, kName);
}

}  // namespace
}  // namespace mailagent
