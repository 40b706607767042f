/*
 * Makes DKIM keys for the host and compares what DNS publishes with what the configured keys need.
 * Calls that work on the configured keys read them afresh from the settings store, so nothing is
 * kept between calls. CheckRecords turns those keys into publications and looks each one up, while
 * CheckPolicyRecords needs only a domain. A failed lookup becomes a state in the list, not a
 * return of -1.
 */
#include "DkimKeysService.h"

#include <cctype>
#include <memory>

#include "DkimConfig.h"
#include "DnsQuery.h"
#include "MailSettings.h"
#include "MxLookup.h"
#include "NameServer.h"
#include "Registry.h"
#include "Secrets.h"
#include "TxtLookup.h"

namespace mailagent {
namespace {

// A Registry is given back through Object::Destruct, not delete, so the unique_ptr needs its own
// deleter.
struct StoreCloser {
    void operator()(Registry* store) const { Object::Destruct(store); }
};

DkimRecordCheck Check(const DkimPublication& publication, const DkimSigningKey& key, const std::string& nameServer)
{
    DkimRecordCheck check;
    check.expected = publication;
    const TxtAnswer answer = LookUpTxt(nameServer, kDnsPort, publication.name);
    switch (answer.kind) {
    case TxtAnswer::Kind::kFailed:
        check.state = DkimRecordState::LookupFailed;
        return check;
    case TxtAnswer::Kind::kNoRecord:
        check.state = DkimRecordState::Missing;
        return check;
    case TxtAnswer::Kind::kRecords:
        break;
    }
    // Differs stands until one record carries the key. The loop does not stop at a match, so found
    // lists every record at the name and a later stranger cannot undo Matches.
    check.state = DkimRecordState::Differs;
    for (const std::string& record : answer.records) {
        check.found.push_back(PrintableLogText(record));
        if (DkimRecordCarries(record, key.key))
            check.state = DkimRecordState::Matches;
    }
    return check;
}

}  // namespace

HostObject* DkimKeysService::QueryService(std::int32_t)
{
    return nullptr;
}

std::int32_t DkimKeysService::Release()
{
    return 0;
}

// When no key can be generated, pem and record are left as they were.
std::int32_t DkimKeysService::NewKey(DkimKeyKind kind, std::string& pem, std::string& record)
{
    const std::optional<DkimKey> key =
        DkimKey::Generate(kind == DkimKeyKind::Ed25519 ? DkimAlgorithm::Ed25519Sha256 : DkimAlgorithm::RsaSha256);
    if (!key)
        return -1;
    // The host seals it in the store and is its only holder after this.
    pem = key->PrivatePem();
    record = key->Record();
    return pem.empty() ? -1 : 0;
}

namespace {

// Stricter than LoadDkimKeys, which leaves out a bad key and keeps the rest: one problem here
// withholds them all, so callers never work on a partial set.
std::optional<DkimKeys> ConfiguredKeys(std::string& problem)
{
    std::unique_ptr<Registry, StoreCloser> store(Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr));
    if (!store) {
        problem = "the settings store cannot be opened";
        return std::nullopt;
    }
    DkimSettings settings = ReadDkimSettings(*store);
    // Declared after settings and so destroyed before it, on the early return too, while the
    // strings they were given still exist.
    const SecretWipe key(settings.key);
    const SecretWipe secondKey(settings.secondKey);
    DkimKeys keys = LoadDkimKeys(settings, ReadMailSettings(*store).sender);
    if (!keys.problem.empty()) {
        problem = keys.problem;
        return std::nullopt;
    }
    return keys;
}

}  // namespace

std::int32_t DkimKeysService::Publications(std::vector<DkimPublication>& publications, std::string& problem)
{
    const std::optional<DkimKeys> keys = ConfiguredKeys(problem);
    if (!keys)
        return -1;
    publications = PublicationsOf(*keys);
    return 0;
}

std::int32_t DkimKeysService::CheckRecords(std::vector<DkimRecordCheck>& checks, std::string& problem)
{
    const std::optional<DkimKeys> keys = ConfiguredKeys(problem);
    if (!keys)
        return -1;
    const std::string nameServer = SystemNameServer();
    const std::vector<DkimPublication> publications = PublicationsOf(*keys);
    checks.clear();
    // Using one index for both lists relies on PublicationsOf giving one entry per key, in the
    // order of the keys.
    for (std::size_t i = 0; i < publications.size(); ++i)
        checks.push_back(Check(publications[i], keys->keys[i], nameServer));
    return 0;
}

namespace {

// RFC 7208 4.5 and RFC 7489 6.6.3: a record of the kind starts with its
// version tag; a name holds other TXT records too.
bool StartsWithTag(const std::string& record, std::string_view tag)
{
    if (record.size() < tag.size())
        return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(record[i])) != std::tolower(static_cast<unsigned char>(tag[i])))
            return false;
    }
    // The tag must end here, or a longer version would pass: for "v=spf1", "V=SPF1 -all" has a
    // space at index 6 and matches, while "v=spf10" has a '0' there and does not.
    return record.size() == tag.size() || record[tag.size()] == ' ' || record[tag.size()] == ';';
}

PolicyRecordCheck CheckPolicy(PolicyRecordKind kind, const std::string& name, std::string_view tag,
                              const std::string& nameServer)
{
    PolicyRecordCheck check;
    check.kind = kind;
    check.name = name;
    const TxtAnswer answer = LookUpTxt(nameServer, kDnsPort, name);
    if (answer.kind == TxtAnswer::Kind::kFailed)
        return check;
    // Set only once DNS has answered, so a failed lookup is not reported as a missing record.
    // Every record with the tag goes into found, so duplicates show.
    check.state = PolicyRecordState::Missing;
    for (const std::string& record : answer.records) {
        if (StartsWithTag(record, tag)) {
            check.state = PolicyRecordState::Present;
            check.found.push_back(PrintableLogText(record));
        }
    }
    return check;
}

}  // namespace

std::int32_t DkimKeysService::CheckPolicyRecords(const std::string& domain, std::vector<PolicyRecordCheck>& checks)
{
    // A refused domain leaves checks as it was, and nothing is looked up.
    if (!IsQueryableDomain(domain))
        return -1;
    const std::string nameServer = SystemNameServer();
    checks = {CheckPolicy(PolicyRecordKind::Spf, domain, "v=spf1", nameServer),
              CheckPolicy(PolicyRecordKind::Dmarc, "_dmarc." + domain, "v=DMARC1", nameServer)};
    return 0;
}

}  // namespace mailagent
