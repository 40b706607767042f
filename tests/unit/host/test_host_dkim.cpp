// `mailhost dkim` as a user runs it: a key made, stored sealed and its
// record printed in strings of at most 255 octets; the key never shown, not
// in `settings list` nor in the store's files; a stored key kept unless
// replaced on purpose; bad selectors and key files refused with a reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "DkimCommand.h"
#include "MailHostRun.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using mailagent::host::testing::RunMailHost;
using mailagent::host::testing::RunResult;
using ::testing::HasSubstr;
using ::testing::Not;

class HostDkimTest : public ::testing::Test {
protected:
    void SetUp() override { Run({"settings", "set", "Send Mail From", "Ann <ann@example.test>"}); }

    RunResult Run(const std::vector<std::string>& args)
    {
        RunResult result = RunMailHost(args, home_.string());
        EXPECT_FALSE(result.timedOut) << "mailhost hung";
        return result;
    }

    std::string StoreFiles() const
    {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(home_ / "mailagent")) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    mailagent::test::TemporaryDirectory scratch_{"mailagent-dkim"};
    const fs::path& home_ = scratch_.Path();
};

// Each quoted string of a zone line, in order.
std::vector<std::string> QuotedStrings(const std::string& line)
{
    std::vector<std::string> strings;
    const std::regex quoted("\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted); it != std::sregex_iterator(); ++it)
        strings.push_back((*it)[1]);
    return strings;
}

TEST_F(HostDkimTest, NewStoresTheKeySealedAndPrintsItsRecord)
{
    const RunResult made = Run({"dkim", "new"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string prefix = "mailagent._domainkey.example.test IN TXT \"v=DKIM1; k=rsa; p=";
    ASSERT_THAT(made.out, HasSubstr(prefix));
    const std::string line = made.out.substr(made.out.find(prefix));
    const std::vector<std::string> strings = QuotedStrings(line.substr(0, line.find('\n')));
    ASSERT_EQ(strings.size(), 2u) << "a 2048-bit key's record needs two strings";
    EXPECT_EQ(strings[0].size(), 255u);
    EXPECT_LE(strings[1].size(), 255u);

    const RunResult shown = Run({"dkim", "show"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out, line);

    const RunResult list = Run({"settings", "list"});
    EXPECT_THAT(list.out, HasSubstr("DKIM Key                      password ********\n"));
    EXPECT_EQ(Run({"settings", "get", "DKIM Key"}).out, "********\n");
    for (const std::string& text : {made.out, made.err, shown.out, list.out, StoreFiles()})
        EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(HostDkimTest, AStoredKeyIsReplacedOnlyOnPurpose)
{
    ASSERT_EQ(Run({"dkim", "new"}).exitCode, 0);
    const std::string before = Run({"dkim", "show"}).out;
    const RunResult again = Run({"dkim", "new"});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_THAT(again.err, HasSubstr("--replace"));
    EXPECT_EQ(Run({"dkim", "show"}).out, before);

    const RunResult replaced = Run({"dkim", "new", "--replace", "--selector", "2027a"});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_THAT(replaced.out, HasSubstr("2027a._domainkey.example.test IN TXT"));
    EXPECT_NE(Run({"dkim", "show"}).out, before);
}

TEST_F(HostDkimTest, AnEd25519KeyGoesBesideTheRsaKey)
{
    const RunResult ed = Run({"dkim", "new", "--ed25519", "--selector", "e1"});
    EXPECT_EQ(ed.exitCode, 0) << ed.err;
    EXPECT_THAT(ed.err, HasSubstr("add an RSA key"));
    ASSERT_EQ(Run({"dkim", "new"}).exitCode, 0);
    const std::string shown = Run({"dkim", "show"}).out;
    EXPECT_THAT(shown, HasSubstr("mailagent._domainkey.example.test IN TXT \"v=DKIM1; k=rsa; p="));
    EXPECT_THAT(shown, HasSubstr("\ne1._domainkey.example.test IN TXT \"v=DKIM1; k=ed25519; p="));
}

TEST_F(HostDkimTest, RefusesWhatCannotBeUsed)
{
    EXPECT_THAT(Run({"dkim", "show"}).err, HasSubstr("no DKIM key is set"));
    for (const char* selector : {"bad;sel", "-x", "a..b", "x y"}) {
        const RunResult bad = Run({"dkim", "new", "--selector", selector});
        EXPECT_EQ(bad.exitCode, 2) << selector;
        EXPECT_THAT(bad.err, HasSubstr("is not a selector")) << selector;
    }
    const std::string keyFile = scratch_.Write("key.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n");
    ::chmod(keyFile.c_str(), 0644);
    ASSERT_EQ(Run({"settings", "set", "DKIM Key File", keyFile}).exitCode, 0);
    RunResult shown = Run({"dkim", "show"});
    EXPECT_EQ(shown.exitCode, 3);
    EXPECT_THAT(shown.err, HasSubstr("not private to you"));
    ::chmod(keyFile.c_str(), 0600);
    shown = Run({"dkim", "show"});
    EXPECT_EQ(shown.exitCode, 3);
    EXPECT_THAT(shown.err, HasSubstr("no unencrypted private key in PEM form"));
    EXPECT_THAT(Run({"dkim", "new"}).err, HasSubstr("\"DKIM Key File\" is set"));
}

TEST(DkimZoneLine, SplitsTheRecordIntoStringsOf255Octets)
{
    mailagent::DkimPublication publication{"s", "example.test", "s._domainkey.example.test", std::string(600, 'a')};
    EXPECT_EQ(mailagent::host::ZoneLine(publication), "s._domainkey.example.test IN TXT \"" + std::string(255, 'a') +
                                                          "\" \"" + std::string(255, 'a') + "\" \"" +
                                                          std::string(90, 'a') + "\"");
    EXPECT_TRUE(mailagent::host::IsSelector("2027-01.mail"));
    EXPECT_FALSE(mailagent::host::IsSelector(""));
    EXPECT_FALSE(mailagent::host::IsSelector("a."));
}

// Answers as a name server with the key record right, SPF there, DMARC not.
class FakeKeys final : public mailagent::IDkimKeys {
public:
    mailagent::HostObject* QueryService(std::int32_t) override { return nullptr; }
    std::int32_t Release() override { return 0; }
    std::int32_t NewKey(mailagent::DkimKeyKind, std::string&, std::string&) override { return -1; }
    std::int32_t Publications(std::vector<mailagent::DkimPublication>&, std::string&) override { return 0; }
    std::int32_t CheckRecords(std::vector<mailagent::DkimRecordCheck>& checks, std::string&) override
    {
        ++lookups;
        checks = {{{"s1", "mail.org", "s1._domainkey.mail.org", "v=DKIM1; k=rsa; p=AB"},
                   mailagent::DkimRecordState::Differs, {"v=DKIM1; p=CD"}}};
        return 0;
    }
    std::int32_t CheckPolicyRecords(const std::string& domain, std::vector<mailagent::PolicyRecordCheck>& checks) override
    {
        ++lookups;
        checks = {{mailagent::PolicyRecordKind::Spf, domain, mailagent::PolicyRecordState::Present, {"v=spf1 -all"}},
                  {mailagent::PolicyRecordKind::Dmarc, "_dmarc." + domain, mailagent::PolicyRecordState::Missing, {}}};
        return 0;
    }
    int lookups = 0;
};

TEST(ReceiverRecords, EachPresentOrMissingWithWhatToPublish)
{
    FakeKeys keys;
    std::ostringstream out;
    mailagent::host::ReportReceiverRecords(keys, "mail.org", out);
    EXPECT_EQ(out.str(),
              "What receivers look up for mail.org:\n"
              "    DKIM   s1._domainkey.mail.org: published, but for another key\n"
              "           publish: s1._domainkey.mail.org IN TXT \"v=DKIM1; k=rsa; p=AB\"\n"
              "    SPF    mail.org: present\n"
              "           v=spf1 -all\n"
              "    DMARC  _dmarc.mail.org: missing\n"
              "           publish: _dmarc.mail.org IN TXT \"v=DMARC1; p=none; rua=mailto:postmaster@mail.org\"\n");
}

TEST(ReceiverRecords, NothingIsAskedForAReservedName)
{
    for (const char* domain : {"localhost", "mx.test", "Example.COM", "a.example.org", "x.invalid"}) {
        FakeKeys keys;
        std::ostringstream out;
        mailagent::host::ReportReceiverRecords(keys, domain, out);
        EXPECT_EQ(keys.lookups, 0) << domain;
        EXPECT_THAT(out.str(), HasSubstr("reserved")) << domain;
    }
    EXPECT_FALSE(mailagent::host::IsReservedDomain("latest.net"));
    EXPECT_FALSE(mailagent::host::IsReservedDomain("myexample.com"));
    mailagent::DkimSettings settings;
    EXPECT_EQ(mailagent::host::SenderDomain(settings, "Ann <ann@mail.org>"), "mail.org");
    settings.domain = "signer.org";
    EXPECT_EQ(mailagent::host::SenderDomain(settings, "Ann <ann@mail.org>"), "signer.org");
}

}  // namespace
