/*
 * Asks a name server for a name's TXT records and reads them from the raw reply. LookUpTxt sends
 * the query and hands the accepted message to ReadTxtAnswer, which checks it again, follows its
 * CNAME records to the final owner and keeps the texts that owner holds. A TxtAnswer starts as
 * kFailed, so an early return reports failure unless a kind was set before it.
 */
#include "TxtLookup.h"

#include <optional>

#include "DnsExchange.h"
#include "DnsQuery.h"
#include "DnsReply.h"
#include "MxLookup.h"
#include "Resolver.h"
#include "TcpConnection.h"

namespace mailagent {
namespace {

constexpr std::uint8_t kNameError = 3;  // NXDOMAIN (RFC 1035 4.1.1)
constexpr std::size_t kTtlBytes = 4;

struct TxtRecord {
    std::string owner;
    std::string text;
};

// The strings of one TXT RDATA joined; nullopt when a string runs past it.
std::optional<std::string> JoinedStrings(std::span<const std::uint8_t> data)
{
    // Each string is a length byte and that many bytes: 3 a b c 2 d e gives "abcde". Empty data
    // gives an empty text, not nullopt.
    std::string text;
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t length = data[at++];
        // Comparing with what is left keeps the sum from running past the end; at cannot exceed
        // the size here, so the subtraction does not wrap.
        if (length > data.size() - at)
            return std::nullopt;
        text.append(reinterpret_cast<const char*>(data.data() + at), length);
        at += length;
    }
    return text;
}

// The answer section's TXT records, in order; reading stops at the first
// record that does not fit.
std::vector<TxtRecord> AnswerTxtRecords(std::span<const std::uint8_t> reply)
{
    std::vector<TxtRecord> records;
    // Offset 4 is past the identifier and flags, where the question and answer counts stand. The
    // later skip passes the other two counts.
    DnsCursor cursor(reply, 4);
    const std::uint16_t questions = cursor.ReadU16();
    const std::uint16_t answers = cursor.ReadU16();
    cursor.Skip(kDnsHeaderSize - 8);
    for (std::uint16_t i = 0; i < questions && cursor.Ok(); ++i) {
        cursor.ReadName();
        cursor.Skip(4);
    }
    for (std::uint16_t i = 0; i < answers && cursor.Ok(); ++i) {
        std::string owner = cursor.ReadName();
        const std::uint16_t type = cursor.ReadU16();
        const std::uint16_t klass = cursor.ReadU16();
        cursor.Skip(kTtlBytes);
        const std::uint16_t length = cursor.ReadU16();
        // The start is noted before the skip so that the data can be sliced out afterwards.
        // Skipping by the stated length whatever the type keeps the cursor aligned on the next
        // record.
        const std::size_t start = cursor.Position();
        cursor.Skip(length);
        // This check must come before subspan, whose behaviour is undefined for a range outside
        // the reply.
        if (!cursor.Ok())
            break;
        if (type != kTypeTxt || klass != kClassIn)
            continue;
        std::optional<std::string> text = JoinedStrings(reply.subspan(start, length));
        if (!text)
            break;
        records.push_back({std::move(owner), std::move(*text)});
    }
    return records;
}

// `name`, or where its CNAME chain in the reply ends; a chain is as long as
// the reply's aliases at most, so a loop ends too.
std::string ChainEnd(const DnsReply& reply, std::string_view name)
{
    std::string end(name);
    // Each step rescans all aliases, so their order does not matter: with b to c listed before a
    // to b, a still ends at c. The loop a to b, b to a stops after two steps, back at a.
    for (std::size_t step = 0; step < reply.aliases.size(); ++step) {
        bool moved = false;
        for (const CnameRecord& alias : reply.aliases) {
            if (SameDomainName(alias.owner, end)) {
                end = alias.target;
                moved = true;
                break;
            }
        }
        if (!moved)
            break;
    }
    return end;
}

// Truncation and response code are left out on purpose of the match: LookUpTxt needs a truncated
// reply accepted to turn to TCP, and ReadTxtAnswer tells the codes apart.
bool AnswersTxtQuery(const DnsReply& reply, std::uint16_t identifier, std::string_view name)
{
    return reply.isResponse && reply.opcode == 0 && reply.identifier == identifier && reply.questionCount == 1 &&
           reply.question && SameDomainName(reply.question->name, name) && reply.question->type == kTypeTxt &&
           reply.question->klass == kClassIn;
}

}  // namespace

TxtAnswer ReadTxtAnswer(std::span<const std::uint8_t> reply, std::uint16_t identifier, std::string_view name)
{
    TxtAnswer answer;
    const std::optional<DnsReply> read = ReadDnsReply(reply);
    if (!read || !AnswersTxtQuery(*read, identifier, name) || read->truncated)
        return answer;
    if (read->responseCode == kNameError) {
        answer.kind = TxtAnswer::Kind::kNoRecord;
        return answer;
    }
    if (read->responseCode != 0)
        return answer;
    const std::string owner = ChainEnd(*read, name);
    for (TxtRecord& record : AnswerTxtRecords(reply)) {
        if (SameDomainName(record.owner, owner))
            answer.records.push_back(std::move(record.text));
    }
    answer.kind = answer.records.empty() ? TxtAnswer::Kind::kNoRecord : TxtAnswer::Kind::kRecords;
    return answer;
}

TxtAnswer LookUpTxt(const std::string& nameServer, std::uint16_t port, const std::string& name,
                    std::stop_token cancel)
{
    const std::vector<Endpoint> servers = ResolveAddresses(nameServer, port);
    const std::optional<std::uint16_t> identifier = RandomQueryIdentifier();
    DnsBuffer buffer{};
    // Length 0 also stands for a missing identifier, so the test below covers both and the filter
    // can dereference identifier.
    const std::size_t length = identifier ? BuildQuery(name, kTypeTxt, *identifier, buffer) : 0;
    if (servers.empty() || length == 0)
        return {};
    const std::span<const std::uint8_t> query(buffer.data(), length);
    const DnsDeadline deadline = std::chrono::steady_clock::now() + kDnsReplyTimeLimit;
    const CancelSignal stop(cancel);
    std::optional<DnsReply> header;
    const DnsReplyFilter accepts = [&](std::span<const std::uint8_t> message) {
        header = ReadDnsReply(message);
        return header && AnswersTxtQuery(*header, *identifier, name);
    };
    std::optional<DnsMessage> reply = AskOverUdp(servers.front(), query, accepts, deadline, stop);
    // A failed TCP exchange leaves reply empty, so the truncated UDP answer is dropped too.
    if (reply && header->truncated)
        reply = AskOverTcp(servers.front(), query, accepts, deadline, stop);
    if (!reply)
        return {};
    return ReadTxtAnswer(*reply, *identifier, name);
}

}  // namespace mailagent
