// The agent's DKIM keys as a host manages them: a new key made, the records
// to publish for the configured keys, and whether the name servers publish
// them. Asked for through the agent's QueryService with kDkimService; an
// agent without it answers null. Slot order is fixed; operations are only
// ever added at the end. Results: 0 success, -1 failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostInterfaces.h"

namespace mailagent {

inline constexpr std::int32_t kDkimService = 738;

enum class DkimKeyKind : std::int32_t { Rsa = 0, Ed25519 = 1 };

// One configured key and what a domain publishes for it.
struct DkimPublication {
    std::string selector;
    std::string domain;
    std::string name;    // selector._domainkey.domain
    std::string record;  // "v=DKIM1; k=rsa; p=..."
};

enum class DkimRecordState : std::int32_t {
    Matches = 0,     // a record there carries this key
    Differs = 1,     // records there, none with this key
    Missing = 2,     // no record at the name
    LookupFailed = 3 // no answer: the name server, the network
};

struct DkimRecordCheck {
    DkimPublication expected;
    DkimRecordState state = DkimRecordState::LookupFailed;
    std::vector<std::string> found;  // the TXT records there, printable
};

// What a receiver finds beside the key record for the sender's domain.
enum class PolicyRecordKind : std::int32_t { Spf = 0, Dmarc = 1 };
enum class PolicyRecordState : std::int32_t {
    Present = 0,      // a record of its kind (v=spf1, v=DMARC1) is there
    Missing = 1,      // none of its kind
    LookupFailed = 2  // no answer
};

struct PolicyRecordCheck {
    PolicyRecordKind kind = PolicyRecordKind::Spf;
    std::string name;  // the domain, or _dmarc.domain
    PolicyRecordState state = PolicyRecordState::LookupFailed;
    std::vector<std::string> found;  // the records of its kind there, printable
};

class IDkimKeys : public HostObject {
public:
    // Slots 0 and 1 (HostObject): QueryService answers null; Release 0, as
    // the object lives as long as its agent.
    // Slot 2: a fresh key of `kind` (RSA of 2048 bits, or Ed25519) as PEM,
    // for the host to seal in the settings store, and its record.
    virtual std::int32_t NewKey(DkimKeyKind kind, std::string& pem, std::string& record) = 0;
    // Slot 3: the configured keys, read from the settings store now, with
    // their records, first key first. -1 with `problem` when a configured
    // key cannot be used (a file not private, not a key, RSA under 1024
    // bits); no key at all is 0 with none.
    virtual std::int32_t Publications(std::vector<DkimPublication>& publications, std::string& problem) = 0;
    // Slot 4: Publications, each looked up with the agent's DNS reader at
    // the system's name server; blocks for one lookup per key.
    virtual std::int32_t CheckRecords(std::vector<DkimRecordCheck>& checks, std::string& problem) = 0;
    // Slot 5: the SPF record of `domain` and its DMARC record at
    // _dmarc.domain, looked up as slot 4 does; shown, not evaluated. -1 for
    // a name that cannot be asked.
    virtual std::int32_t CheckPolicyRecords(const std::string& domain, std::vector<PolicyRecordCheck>& checks) = 0;

protected:
    ~IDkimKeys() = default;
};

}  // namespace mailagent
