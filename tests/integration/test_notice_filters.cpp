// A failure notice as SpamAssassin and rspamd judge it, offline in a private
// network, beside the bounce Postfix wrote for the same failure
// (fixtures/postfix_bounce.eml, made by interop/postfix_bounce.py): no rule
// may fire on ours that does not fire on Postfix's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "DeliveryReport.h"
#include "TestSupport.h"
#include "test_smtp_peers.h"

namespace mailagent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kJudgeTimeLimit = std::chrono::seconds(300);
// The moment of Postfix's bounce, so that rules about dates see the same.
constexpr std::int64_t kBounceTime = 1798704148;
// Postfix's bounce carries the Received line its own pickup added; ours is
// judged as it leaves the agent, before any server's trace. These count
// Received lines and nothing else.
const std::set<std::string> kTraceCountRules = {"NO_RECEIVED", "RCVD_COUNT_ZERO"};
const std::string kOriginal = "From: root@example.org\r\nTo: bob@example.com, alice@example.org\r\n"
                              "Subject: Cron <root@box> /usr/local/bin/backup\r\n"
                              "Date: Thu, 31 Dec 2026 07:00:00 +0000\r\nMessage-ID: <orig.1@box.example.org>\r\n"
                              "\r\nThe backup finished.\r\n";

// The failure Postfix reported: bob@example.com refused at RCPT, alice
// delivered, the whole message returned.
std::string OurNotice(bool wholeOriginal)
{
    DeliveryReportInput input;
    input.reportingMta = "box.example.org";
    input.noticeFrom = "Mail Delivery System <MAILER-DAEMON@example.org>";
    input.noticeTo = "root@example.org";
    input.arrivalDate = kBounceTime;
    input.now = kBounceTime;
    input.messageId = "<20261231080228.notice@box.example.org>";
    input.originalSubject = "Cron <root@box> /usr/local/bin/backup";
    RecipientReport bob;
    bob.address = "bob@example.com";
    bob.originalAddress = "bob@example.com";
    bob.remoteMta = "127.0.0.1";
    bob.diagnostic = "550 5.1.1 <bob@example.com>: Recipient address rejected: User unknown in virtual mailbox table";
    bob.lastAttempt = kBounceTime;
    input.recipients.push_back(bob);
    input.deliveredRecipients = {"alice@example.org"};
    input.originalHeader = kOriginal.substr(0, kOriginal.find("\r\n\r\n") + 2);
    if (wholeOriginal) input.originalMessage = kOriginal;
    return ComposeDeliveryReport(input);
}

TEST(NoticeFilterTest, NoRuleFiresOnOursBeyondThoseOnPostfixsBounce)
{
    for (const char* program : {kPython, "/usr/bin/spamassassin", "/usr/bin/rspamd", "/usr/bin/rspamc"}) {
        if (::access(program, X_OK) != 0) {
            if (std::getenv("CI") != nullptr) FAIL() << program << " is needed for this test";
            GTEST_SKIP() << program << " is missing";
        }
    }
    if (!test::RunProgram({"/usr/bin/unshare", "-rn", "/bin/true"}, std::chrono::seconds(10))) {
        GTEST_SKIP() << "needs user and network namespaces (unshare -rn) to judge offline";
    }
    test::TemporaryDirectory scratch("mailagent-notice-filters");
    const fs::path judged = scratch.Path() / "judged";
    fs::create_directories(judged);
    fs::copy_file(MAILAGENT_FIXTURES_DIR "/postfix_bounce.eml", judged / "postfix.eml");
    std::ofstream(judged / "ours_full.eml", std::ios::binary) << OurNotice(true);
    std::ofstream(judged / "ours_header.eml", std::ios::binary) << OurNotice(false);

    const std::string judge = std::string(MAILAGENT_FIXTURES_DIR) + "/filter_judge.py";
    const test::ProgramRun run = test::RunCapturing({"/usr/bin/unshare", "-rn", kPython, judge, judged.string()}, {},
                                                    "", scratch.Path().string(), kJudgeTimeLimit);
    ASSERT_TRUE(run.exited && run.status == 0) << "the filters could not judge: " << run.err;
    std::map<std::pair<std::string, std::string>, std::set<std::string>> rules;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const json verdict = json::parse(line, nullptr, false);
        ASSERT_FALSE(verdict.is_discarded()) << line;
        ASSERT_FALSE(verdict.contains("error")) << line;
        rules[{verdict["name"], verdict["filter"]}] = verdict["rules"].get<std::set<std::string>>();
    }
    for (const std::string filter : {"spamassassin", "rspamd"}) {
        const auto postfix = rules.find({"postfix", filter});
        ASSERT_NE(postfix, rules.end()) << filter << " did not judge Postfix's bounce";
        EXPECT_TRUE(postfix->second.count("BOUNCE") != 0 || filter != "rspamd") << "the judge sees a bounce";
        for (const std::string ours : {"ours_full", "ours_header"}) {
            const auto found = rules.find({ours, filter});
            ASSERT_NE(found, rules.end()) << filter << " did not judge " << ours;
            std::set<std::string> beyond;
            for (const std::string& rule : found->second) {
                if (postfix->second.count(rule) == 0 && kTraceCountRules.count(rule) == 0) beyond.insert(rule);
            }
            EXPECT_EQ(beyond, std::set<std::string>()) << ours << ", " << filter << ": " << run.out;
        }
    }
}

}  // namespace
}  // namespace mailagent
