// The agent's DKIM keys as the host manages them (IDkimKeys): made with the
// signer's own key code, so a record printed is the one signing needs.
#pragma once

#include "DkimService.h"

namespace mailagent {

class DkimKeysService final : public IDkimKeys {
public:
    HostObject* QueryService(std::int32_t number) override;
    std::int32_t Release() override;
    std::int32_t NewKey(DkimKeyKind kind, std::string& pem, std::string& record) override;
    std::int32_t Publications(std::vector<DkimPublication>& publications, std::string& problem) override;
    std::int32_t CheckRecords(std::vector<DkimRecordCheck>& checks, std::string& problem) override;
    std::int32_t CheckPolicyRecords(const std::string& domain, std::vector<PolicyRecordCheck>& checks) override;
};

}  // namespace mailagent
