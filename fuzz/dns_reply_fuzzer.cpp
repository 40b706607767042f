// Feeds arbitrary datagrams to the DNS reply reader and to the judgement of
// the reply, checking what the reader promises beyond "does not crash".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "DnsQuery.h"
#include "DnsReply.h"
#include "MxLookup.h"

namespace {

// The longest text of a name of at most 255 wire bytes: 127 labels of one
// byte and their dots, or fewer, longer labels; never more than 254.
constexpr std::size_t kMaxNameText = mailagent::kMaxNameLength - 1;
// Every MX record takes at least 1 (owner) + 10 (fixed fields) + 2
// (preference) + 1 (exchange) bytes.
constexpr std::size_t kSmallestMxRecord = 14;
// The name the corpus replies were asked for.
constexpr const char* kDomain = "example.com";

void Require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Over TCP a reply may be up to 65535 bytes long.
    const std::span<const std::uint8_t> reply(data, size < UINT16_MAX ? size : UINT16_MAX);
    const auto read = mailagent::ReadDnsReply(reply);
    Require(read.has_value() == (reply.size() > mailagent::kDnsHeaderSize));
    if (read) {
        Require(read->responseCode < 16);
        Require(read->mailExchangers.size() <= reply.size() / kSmallestMxRecord);
        for (const mailagent::MxRecord& record : read->mailExchangers) {
            Require(record.exchange.size() <= kMaxNameText && record.owner.size() <= kMaxNameText);
        }
        if (mailagent::AnswersMxQuery(*read, read->identifier, kDomain)) {
            Require(read->isResponse && read->questionCount == 1);
        }
    }
    const mailagent::MxPlan plan = mailagent::PlanMailExchangers(reply, kDomain);
    if (plan.kind != mailagent::MxPlan::Kind::kExchanges) {
        Require(plan.exchanges.empty());
    }
    return 0;
}
