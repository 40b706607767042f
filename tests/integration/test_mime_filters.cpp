// The messages of the case table as two spam filters judge them, offline
// and in a private network: none of the rules about headers, MIME structure
// or encoding may fire on any case. Both filters start once for the table.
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
#include <vector>

#include "Base64.h"
#include "TestSupport.h"
#include "test_mime_cases.h"
#include "test_smtp_peers.h"

namespace mailagent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
// One limit for the whole judging run, covering all cases and both filters.
constexpr auto kJudgeTimeLimit = std::chrono::seconds(300);
// rspamd's LONG_SUBJ weighs a subject's length, not its form: the 2,000-character
// subjects must arrive whole, so it fires on them by design.
constexpr std::size_t kLongSubjectCharacters = 200;

// Matched by exact name; Forbidden adds every rule whose name starts with MIME_.
const std::set<std::string> kSpamAssassinRules = {"INVALID_DATE", "MISSING_MID", "MISSING_DATE",
                                                  "PP_MIME_FAKE_ASCII_TEXT", "SUBJ_ILLEGAL_CHARS"};
// Forbidden on every case; two further rules depend on the case and are tested in Forbidden.
const std::set<std::string> kRspamdRules = {"MISSING_MID",        "R_BAD_CTE_7BIT",         "BROKEN_CONTENT_TYPE",
                                            "R_MISSING_CHARSET",  "SUBJECT_NEEDS_ENCODING", "FROM_NEEDS_ENCODING",
                                            "TO_NEEDS_ENCODING",  "MIME_BAD_ATTACHMENT",    "MIME_UNKNOWN"};

// The file is closed when the statement ends, so the judge started later finds it complete.
void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

bool Available(const char* program)
{
    return ::access(program, X_OK) == 0;
}

// The rules of `filter` that must not fire on `c`.
std::vector<std::string> Forbidden(const std::string& filter, const test::MimeCase& c, const json& rules)
{
    std::vector<std::string> fired;
    for (const json& rule : rules) {
        const std::string name = rule.get<std::string>();
        // Any filter name but "spamassassin" is held to the rspamd rules. There LONG_SUBJ counts
        // only for subjects of up to 200 bytes, so it is forbidden for "Quarterly figures" with 17
        // but not for one of 2,000. FROM_NO_DN counts only when the case gave the sender a name
        // that should have arrived.
        const bool forbidden = filter == "spamassassin"
                                   ? kSpamAssassinRules.count(name) != 0 || name.rfind("MIME_", 0) == 0
                                   : kRspamdRules.count(name) != 0 ||
                                         (name == "LONG_SUBJ" && c.subject.size() <= kLongSubjectCharacters) ||
                                         (name == "FROM_NO_DN" && !c.from.name.empty());
        if (forbidden) {
            fired.push_back(name);
        }
    }
    return fired;
}

// The inputs of every case, for bench/filter-scores to compose the same
// messages with Python's email package; texts in Base64, as they are bytes.
json CaseInputs()
{
    // JSON strings must be UTF-8: the raw bytes of the Latin-1 case would make dump throw.
    const auto bytes = [](const std::string& text) { return Base64Encode(text, false); };
    const auto mailboxes = [&](const std::vector<test::MimeMailbox>& boxes) {
        json list = json::array();
        for (const test::MimeMailbox& box : boxes) {
            // Two strings in braces become a two-element array, name first, and not an object.
            list.push_back({bytes(box.name), box.address});
        }
        return list;
    };
    json cases = json::array();
    for (const test::MimeCase& c : test::MimeCases()) {
        json files = json::array();
        for (const test::MimeFile& file : c.files) {
            files.push_back({bytes(file.name), bytes(file.content)});
        }
        cases.push_back({{"id", c.id},
                         {"from", mailboxes({c.from})},
                         {"to", mailboxes(c.to)},
                         {"cc", mailboxes(c.cc)},
                         {"subject", bytes(c.subject)},
                         {"body", bytes(c.body)},
                         {"html", bytes(c.html)},
                         {"files", files},
                         {"latin1", c.latin1}});
    }
    return cases;
}

TEST(MimeFilterTest, NoHeaderMimeOrEncodingRuleFiresOnAnyCase)
{
    for (const char* program : {kPython, "/usr/bin/spamassassin", "/usr/bin/rspamd", "/usr/bin/rspamc"}) {
        if (!Available(program)) {
            // With CI set, a missing program fails the test, as a skip there could pass unnoticed.
            if (std::getenv("CI") != nullptr) {
                FAIL() << program << " is needed for this test";
            }
            GTEST_SKIP() << program << " is missing";
        }
    }
    test::TemporaryDirectory scratch("mailagent-filters");
    // The filters run where no check of theirs can reach a network.
    if (!test::RunProgram({"/usr/bin/unshare", "-rn", "/bin/true"}, std::chrono::seconds(10))) {
        GTEST_SKIP() << "needs user and network namespaces (unshare -rn) to judge offline";
    }
    // Sending happens outside the private network; only the judging below runs under unshare.
    const std::vector<test::ReceivedMessage> received = test::SendEveryCase(scratch.Path().string());
    const fs::path judged = scratch.Path() / "judged";
    fs::create_directories(judged);
    for (const test::ReceivedMessage& message : received) {
        // A failed send is reported without stopping the test, so the other cases are still
        // judged.
        EXPECT_EQ(message.response.rfind("250 ", 0), 0u) << message.id << ": " << message.response;
        WriteFile(judged / (message.id + ".eml"), message.data);
    }
    const std::string judge = std::string(MAILAGENT_FIXTURES_DIR) + "/filter_judge.py";
    const test::ProgramRun run = test::RunCapturing({"/usr/bin/unshare", "-rn", kPython, judge, judged.string()}, {},
                                                    "", scratch.Path().string(), kJudgeTimeLimit);
    ASSERT_TRUE(run.exited && run.status == 0) << "the filters could not judge: " << run.err;

    // Keyed by case id and filter; a second verdict for the same pair would replace the first.
    std::map<std::pair<std::string, std::string>, json> verdicts;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // With false as the last argument a malformed line gives a discarded value and no
        // exception, so the check below can show the line.
        const json verdict = json::parse(line, nullptr, false);
        ASSERT_FALSE(verdict.is_discarded()) << line;
        verdicts[{verdict["name"].get<std::string>(), verdict["filter"].get<std::string>()}] = verdict;
    }
    for (const test::MimeCase& c : test::MimeCases()) {
        for (const std::string filter : {"spamassassin", "rspamd"}) {
            const auto found = verdicts.find({c.id, filter});
            // A case that a filter passed over must fail, as it would otherwise look like one on
            // which no rule fired.
            ASSERT_NE(found, verdicts.end()) << c.id << " was not judged by " << filter;
            const json& verdict = found->second;
            // The error is looked up only when the assertion fails, so the key is there: on a
            // const value, [] must not be used with a missing key.
            ASSERT_FALSE(verdict.contains("error")) << c.id << ", " << filter << ": " << verdict["error"];
            // Comparing with an empty list, and not just testing for emptiness, makes a failure
            // print the names of the rules.
            EXPECT_EQ(Forbidden(filter, c, verdict["rules"]), std::vector<std::string>())
                << c.id << ", " << filter << ": " << verdict.dump();
        }
    }
    // Keeps messages, inputs and verdicts when the variable names a directory. This is reached
    // even when an EXPECT failed, but not after a failed ASSERT. Files of the same name from an
    // earlier run are overwritten.
    if (const char* keep = std::getenv("MAILAGENT_FILTER_CASES_DIR")) {
        fs::create_directories(keep);
        fs::copy(judged, keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        WriteFile(fs::path(keep) / "cases.json", CaseInputs().dump(1));
        WriteFile(fs::path(keep) / "verdicts.jsonl", run.out);
    }
}

}  // namespace
}  // namespace mailagent
