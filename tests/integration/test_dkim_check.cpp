// `mailhost dkim check`'s agent side: the configured key's record looked up
// with the agent's own TXT reader at dnsmasq (see test_mx_support.h): the
// right record, another key's, and none.
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "DkimKeysService.h"
#include "test_mx_support.h"

namespace mailagent::mxtest {
namespace {

// A key for this test alone; its public half is in the test zone at
// right._domainkey.mx.test.
constexpr const char* kTestKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIMZAwTY3bSlmRuekLqdkx7wWqhb6JWJjEime/n5YudQG\n"
    "-----END PRIVATE KEY-----\n";

class DkimCheckAgainstDnsmasq : public DnsmasqSuite {
protected:
    std::vector<DkimRecordCheck> CheckWithSelector(const char* selector)
    {
        AgentSettings settings = test::LoopbackSettings(25);
        settings.sender = "Ann <ann@mx.test>";
        test::TempSettingsStore::Write(settings);
        Registry* store = Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr);
        EXPECT_NE(store, nullptr);
        store->WriteString(kDkimSelectorSetting, selector);
        store->WritePassword(kDkimKeySetting, kTestKey);
        Object::Destruct(store);
        std::vector<DkimRecordCheck> checks;
        std::string problem;
        EXPECT_EQ(service_.CheckRecords(checks, problem), 0) << problem;
        return checks;
    }

    test::TempSettingsStore store_;
    DkimKeysService service_;
};

TEST_F(DkimCheckAgainstDnsmasq, TellsTheRightRecordAWrongOneAndNone)
{
    struct Row {
        const char* selector;
        DkimRecordState state;
        std::size_t found;
    } rows[] = {
        {"right", DkimRecordState::Matches, 1},
        {"wrong", DkimRecordState::Differs, 1},
        {"none", DkimRecordState::Missing, 0},
    };
    for (const Row& row : rows) {
        const std::vector<DkimRecordCheck> checks = CheckWithSelector(row.selector);
        ASSERT_EQ(checks.size(), 1u) << row.selector;
        EXPECT_EQ(checks[0].state, row.state) << row.selector;
        EXPECT_EQ(checks[0].found.size(), row.found) << row.selector;
        EXPECT_EQ(checks[0].expected.name, std::string(row.selector) + "._domainkey.mx.test");
        EXPECT_EQ(checks[0].expected.record, "v=DKIM1; k=ed25519; p=SANHnrAsPcKoxQny/8CCvpLU3nxuhy31vp8YdlMZaJo=");
    }
}

TEST_F(DkimCheckAgainstDnsmasq, ShowsTheSpfRecordAndAMissingDmarcRecord)
{
    std::vector<PolicyRecordCheck> checks;
    ASSERT_EQ(service_.CheckPolicyRecords("policy.mx.test", checks), 0);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].kind, PolicyRecordKind::Spf);
    EXPECT_EQ(checks[0].state, PolicyRecordState::Present);
    EXPECT_EQ(checks[0].found, std::vector<std::string>{"v=spf1 ip4:127.0.0.1 -all"});
    EXPECT_EQ(checks[1].kind, PolicyRecordKind::Dmarc);
    EXPECT_EQ(checks[1].name, "_dmarc.policy.mx.test");
    EXPECT_EQ(checks[1].state, PolicyRecordState::Missing);
    EXPECT_EQ(service_.CheckPolicyRecords("", checks), -1);
}

}  // namespace
}  // namespace mailagent::mxtest
