// rspamd's DKIM module verifies what the signer signs, the key records
// served by dnsmasq in a private network namespace (unshare -rn).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "DkimCases.h"
#include "DkimSigner.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

constexpr std::string_view kDomain = "example.org";

std::string RunCapturing(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe)
        return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        out += buffer;
    return out;
}

bool PrivateNetworkAvailable()
{
    return std::system("unshare -rn true >/dev/null 2>&1") == 0;
}

// Name → rspamd's DKIM symbols, one scan of every message in `folder`.
std::map<std::string, std::string> RspamdVerdicts(const test::TemporaryDirectory& folder)
{
    const std::string out = RunCapturing("timeout 300 unshare -rn /usr/bin/python3 " MAILAGENT_FIXTURES_DIR
                                         "/dkim_rspamd_check.py '" + folder.Path().string() + "' 2>&1");
    std::map<std::string, std::string> verdicts;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos)
            verdicts[line.substr(0, space)] = line.substr(space + 1);
    }
    return verdicts;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(RspamdDkim, VerifiesEveryCaseAndRejectsTamperedMessages)
{
    if (!PrivateNetworkAvailable()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "no private network namespace (unshare -rn) in CI";
        GTEST_SKIP() << "needs user namespaces (unshare -rn) for dnsmasq on port 53";
    }
    const DkimKey rsa = *DkimKey::Generate(DkimAlgorithm::RsaSha256);
    const DkimKey ed = *DkimKey::Generate(DkimAlgorithm::Ed25519Sha256);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::map<std::string, std::vector<DkimSigningKey>> signings = {
        {"rsa", {{rsa, "s1"}}}, {"ed25519", {{ed, "e1"}}}, {"both", {{rsa, "s1"}, {ed, "e1"}}}};

    test::TemporaryDirectory folder("dkim-rspamd");
    folder.Write("records", "s1._domainkey.example.org " + rsa.Record() + "\ne1._domainkey.example.org " +
                                ed.Record() + "\n");
    std::map<std::string, std::string> expected;
    for (const test::DkimCase& dkimCase : test::DkimMessageCases()) {
        for (const auto& [signingName, keys] : signings) {
            const std::string name = dkimCase.name + "." + signingName;
            folder.Write(name + ".eml", *DkimSignatureFields(dkimCase.message, kDomain, keys, now) + dkimCase.message);
            expected[name] = "DKIM_TRACE R_DKIM_ALLOW";
        }
    }
    const std::string ascii = test::DkimMessageCases().front().message;
    for (const auto& [signingName, keys] : signings) {
        if (signingName == "both")
            continue;
        const std::string signedAscii = *DkimSignatureFields(ascii, kDomain, keys, now) + ascii;
        folder.Write("header-changed." + signingName + ".eml",
                     Replaced(signedAscii, "Subject: Plain words", "Subject: Plain wordz"));
        folder.Write("body-changed." + signingName + ".eml", Replaced(signedAscii, "just words.", "just wordz."));
        expected["header-changed." + signingName] = "DKIM_TRACE R_DKIM_REJECT";
        expected["body-changed." + signingName] = "DKIM_TRACE R_DKIM_REJECT";
    }

    const std::map<std::string, std::string> verdicts = RspamdVerdicts(folder);
    for (const auto& [name, verdict] : expected) {
        const auto found = verdicts.find(name);
        ASSERT_NE(found, verdicts.end()) << name << " not scanned";
        EXPECT_EQ(found->second, verdict) << name;
        std::cout << "rspamd: " << name << ": " << found->second << "\n";
    }
}

}  // namespace
}  // namespace mailagent
