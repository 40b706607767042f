#include "DkimKeysService.h"

#include <memory>

#include "DkimConfig.h"
#include "MailSettings.h"
#include "MxLookup.h"
#include "NameServer.h"
#include "Registry.h"
#include "TxtLookup.h"

namespace mailagent {
namespace {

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

std::int32_t DkimKeysService::NewKey(DkimKeyKind kind, std::string& pem, std::string& record)
{
    const std::optional<DkimKey> key =
        DkimKey::Generate(kind == DkimKeyKind::Ed25519 ? DkimAlgorithm::Ed25519Sha256 : DkimAlgorithm::RsaSha256);
    if (!key)
        return -1;
    pem = key->PrivatePem();
    record = key->Record();
    return pem.empty() ? -1 : 0;
}

namespace {

std::optional<DkimKeys> ConfiguredKeys(std::string& problem)
{
    std::unique_ptr<Registry, StoreCloser> store(Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr));
    if (!store) {
        problem = "the settings store cannot be opened";
        return std::nullopt;
    }
    DkimKeys keys = LoadDkimKeys(ReadDkimSettings(*store), ReadMailSettings(*store).sender);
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
    for (std::size_t i = 0; i < publications.size(); ++i)
        checks.push_back(Check(publications[i], keys->keys[i], nameServer));
    return 0;
}

}  // namespace mailagent
