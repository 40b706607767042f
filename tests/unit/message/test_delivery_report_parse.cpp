// Notices as a mail reader sees them: Python's email parser reads each with
// no defect and finds the three parts, the per-message fields and every
// recipient's fields with the server's own words.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "DeliveryReport.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

using nlohmann::json;

// 31 Dec 2026 06:53:20 UTC. The date strings expected below are worked out from this number, so
// they must change together with it.
constexpr std::int64_t kArrival = 1798700000;
constexpr std::int64_t kDay = 24 * 3600;
const std::string kBobReply = "550 5.1.1 <bob@example.com>: Recipient address rejected: User unknown in virtual "
                              "mailbox table";
// Has no closing blank line, so a test that wants a whole message adds "\r\n" before the body. The
// angle brackets in the subject must come through the notice unchanged.
const std::string kHeader = "From: root@box.example.org\r\nTo: bob@example.com, alice@example.net\r\n"
                            "Subject: Cron <root@box> /usr/local/bin/backup\r\nMessage-ID: <orig.1@box.example.org>\r\n";

// The parts that the tests share, with no recipient yet. Each test adds its own before composing,
// and ParsedReport relies on the reporting host and arrival date set here.
DeliveryReportInput Notice()
{
    DeliveryReportInput input;
    input.reportingMta = "box.example.org";
    input.noticeFrom = "Mail Delivery System <MAILER-DAEMON@box.example.org>";
    input.noticeTo = "root@box.example.org";
    input.arrivalDate = kArrival;
    input.now = kArrival + 120;
    input.messageId = "<notice.1@box.example.org>";
    input.originalSubject = "Cron <root@box> /usr/local/bin/backup";
    input.originalHeader = kHeader;
    return input;
}

// The attempt is set a minute after arrival, which gives the 06:54:20 of Last-Attempt-Date.
RecipientReport Recipient(const std::string& address, ReportAction action, const std::string& reply)
{
    RecipientReport recipient;
    recipient.address = address;
    recipient.action = action;
    recipient.diagnostic = reply;
    // An empty reply stands for no server having answered, so no remote host is named either.
    recipient.remoteMta = reply.empty() ? "" : "mx.example.com";
    recipient.lastAttempt = kArrival + 60;
    return recipient;
}

// Writes the notice to a file, has the Python script read it and takes the JSON that the script
// prints. The checks thus rest on a parser independent of the composer.
json Parsed(const std::string& notice)
{
    // Must stay in scope until pclose has returned, since the script reads the file in it.
    test::TemporaryDirectory folder("notice");
    const std::string command =
        "/usr/bin/python3 " MAILAGENT_FIXTURES_DIR "/notice_check.py '" + folder.Write("n.eml", notice) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty object makes the comparisons in ParsedReport fail, as a missing key there reads as
    // null.
    if (pipe == nullptr) return json::object();
    std::string out;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    // pclose waits for the script and gives its exit status. Anything but 0 fails the test and
    // shows what was printed.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << out;
    // With exceptions turned off, output that is not JSON gives a discarded value instead of a
    // throw from the parser.
    return json::parse(out, nullptr, false);
}

// What every notice shows: no defect, the report's type and its three parts.
json ParsedReport(const DeliveryReportInput& input, const std::string& thirdPart = "text/rfc822-headers")
{
    const std::string notice = ComposeDeliveryReport(input);
    // Not const, because looking up a missing key in a const json object is undefined, while here
    // it yields null and a plain test failure.
    json parsed = Parsed(notice);
    EXPECT_EQ(parsed["defects"], json::array()) << notice;
    EXPECT_EQ(parsed["type"], "multipart/report");
    EXPECT_EQ(parsed["report_type"], "delivery-status");
    EXPECT_EQ(parsed["auto_submitted"], "auto-replied");
    EXPECT_EQ(parsed["parts"], json({"text/plain", "message/delivery-status", thirdPart})) << notice;
    EXPECT_EQ(parsed["per_message"]["Reporting-MTA"], "dns; box.example.org");
    // This is kArrival written in UTC, so callers need the time zone that the ParsedNotice fixture
    // sets.
    EXPECT_EQ(parsed["per_message"]["Arrival-Date"], "31 Dec 2026 06:53:20 +0000");
    return parsed;
}

// Runs of white space as one space: the words do not depend on where lines wrap.
std::string OneLine(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n';
        // A space is written only after a character that is not one, so leading blanks vanish and
        // "a \n  b" becomes "a b". One space can remain at the end.
        if (!space || (!out.empty() && out.back() != ' ')) out.push_back(space ? ' ' : c);
    }
    return out;
}

bool Says(const json& parsed, const std::string& words)
{
    // Both sides go through OneLine, so the words looked for may hold line breaks and indents
    // themselves, as the list of delivered recipients below does.
    return OneLine(parsed["human"].get<std::string>()).find(OneLine(words)) != std::string::npos;
}

class ParsedNotice : public ::testing::Test {
protected:
    // Runs before each test, ahead of any composing, so that the +0000 dates hold on a machine in
    // any zone. The 1 overwrites a TZ that is already set.
    void SetUp() override { ::setenv("TZ", "UTC", 1); }
};

TEST_F(ParsedNotice, OneOfTwoFailedAndTheOtherDelivered)
{
    DeliveryReportInput input = Notice();
    input.envelopeId = "QQ314159";
    input.recipients.push_back(Recipient("bob@example.com", ReportAction::Failed, kBobReply));
    // Differs from the final address only in its capitals, which shows that each field keeps its
    // own spelling.
    input.recipients.back().originalAddress = "Bob@Example.com";
    // A delivered recipient is named only in the readable text. It gets no group of status fields,
    // hence the single entry expected below.
    input.deliveredRecipients = {"alice@example.net"};
    const json parsed = ParsedReport(input);
    EXPECT_EQ(parsed["subject"], "Delivery failed: Cron <root@box> /usr/local/bin/backup");
    EXPECT_EQ(parsed["per_message"]["Original-Envelope-Id"], "QQ314159");
    // Has to stop the test on an empty list, as the next line takes element 0 of a const array.
    ASSERT_EQ(parsed["recipients"].size(), 1U);
    const json& bob = parsed["recipients"][0];
    EXPECT_EQ(bob["Original-Recipient"], "rfc822; Bob@Example.com");
    EXPECT_EQ(bob["Final-Recipient"], "rfc822; bob@example.com");
    EXPECT_EQ(bob["Action"], "failed");
    EXPECT_EQ(bob["Status"], "5.1.1");
    EXPECT_EQ(bob["Remote-MTA"], "dns; mx.example.com");
    // The parser joins folded lines again, so the reply must come back whole, with nothing lost or
    // added at a fold.
    EXPECT_EQ(bob["Diagnostic-Code"], "smtp; " + kBobReply);
    EXPECT_EQ(bob["Last-Attempt-Date"], "31 Dec 2026 06:54:20 +0000");
    EXPECT_FALSE(bob.contains("Will-Retry-Until"));
    // RFC 3464's order of the fields, per message and per recipient.
    EXPECT_EQ(parsed["field_order"],
              json({{"Original-Envelope-Id", "Reporting-MTA", "Arrival-Date"},
                    {"Original-Recipient", "Final-Recipient", "Action", "Status", "Remote-MTA", "Diagnostic-Code",
                     "Last-Attempt-Date"}}));
    EXPECT_TRUE(Says(parsed, "<bob@example.com>")) << parsed["human"];
    EXPECT_TRUE(Says(parsed, "delivered to its other recipients:\n  <alice@example.net>")) << parsed["human"];
    EXPECT_TRUE(Says(parsed, "check the address for typing errors")) << parsed["human"];
    EXPECT_EQ(parsed["human_charset"], "us-ascii");
    EXPECT_NE(parsed["original_text"].get<std::string>().find("Subject: Cron <root@box>"), std::string::npos);
}

TEST_F(ParsedNotice, ExpiryWithNoServerReply)
{
    DeliveryReportInput input = Notice();
    RecipientReport bob = Recipient("bob@example.com", ReportAction::Failed, "");
    // With no reply to take a code from, expiry sets the status to 4.4.7, although the action is
    // failed and not delayed.
    bob.expired = true;
    // The reason found on this side goes into the readable text only; Diagnostic-Code is for a
    // server's words and must be absent.
    bob.localReason = "No server of example.com could be reached for 5 days: connection refused.";
    input.recipients.push_back(bob);
    const json parsed = ParsedReport(input);
    const json& fields = parsed["recipients"][0];
    EXPECT_EQ(fields["Action"], "failed");
    EXPECT_EQ(fields["Status"], "4.4.7");
    EXPECT_FALSE(fields.contains("Diagnostic-Code"));
    EXPECT_FALSE(fields.contains("Remote-MTA"));
    EXPECT_TRUE(Says(parsed, "could be reached for 5 days: connection refused.")) << parsed["human"];
    EXPECT_TRUE(Says(parsed, "No server took the message before the mail system gave up")) << parsed["human"];
}

TEST_F(ParsedNotice, DelayWarning)
{
    DeliveryReportInput input = Notice();
    RecipientReport bob = Recipient("bob@example.com", ReportAction::Delayed, "451 4.3.0 Temporary lookup failure");
    // Five days after 31 Dec 06:53:20 is 5 Jan 2027 at the same time, the value expected in
    // Will-Retry-Until.
    bob.willRetryUntil = kArrival + 5 * kDay;
    input.recipients.push_back(bob);
    const json parsed = ParsedReport(input);
    EXPECT_EQ(parsed["subject"], "Delivery delayed: Cron <root@box> /usr/local/bin/backup");
    const json& fields = parsed["recipients"][0];
    EXPECT_EQ(fields["Action"], "delayed");
    EXPECT_EQ(fields["Status"], "4.3.0");
    EXPECT_EQ(fields["Diagnostic-Code"], "smtp; 451 4.3.0 Temporary lookup failure");
    EXPECT_EQ(fields["Will-Retry-Until"], "05 Jan 2027 06:53:20 +0000");
    EXPECT_TRUE(Says(parsed, "Nothing needs to be done")) << parsed["human"];
    // The message is still being tried, so the sender gets no advice to act on.
    EXPECT_FALSE(Says(parsed, "What you can do")) << parsed["human"];
}

TEST_F(ParsedNotice, WholeOriginalWhenAskedFor)
{
    DeliveryReportInput input = Notice();
    input.recipients.push_back(Recipient("bob@example.com", ReportAction::Failed, kBobReply));
    // The body line that begins with "From " must return as written, without a ">" put before it
    // as mailbox files do.
    input.originalMessage = kHeader + "\r\nThe backup finished.\r\nFrom here on, all is well.\r\n";
    const json parsed = ParsedReport(input, "message/rfc822");
    EXPECT_EQ(parsed["original_subject"], "Cron <root@box> /usr/local/bin/backup");
    EXPECT_EQ(parsed["original_text"], "The backup finished.\nFrom here on, all is well.\n");
    EXPECT_TRUE(Says(parsed, "Your message is attached")) << parsed["human"];
}

TEST_F(ParsedNotice, SuccessNoticesDeliveredAndRelayed)
{
    // Both kinds take the same reply and get status 2.0.0 from it, so only the Action and the
    // start of the subject tell them apart.
    for (const auto& [action, name, subject] :
         {std::tuple{ReportAction::Delivered, "delivered", "Delivered: "},
          std::tuple{ReportAction::Relayed, "relayed", "Relayed: "}}) {
        DeliveryReportInput input = Notice();
        input.recipients.push_back(Recipient("bob@example.com", action, "250 2.0.0 Ok: queued as 4F2A1"));
        const json parsed = ParsedReport(input);
        EXPECT_EQ(parsed["subject"], subject + input.originalSubject);
        EXPECT_EQ(parsed["recipients"][0]["Action"], name);
        EXPECT_EQ(parsed["recipients"][0]["Status"], "2.0.0");
        EXPECT_FALSE(Says(parsed, "What you can do")) << parsed["human"];
    }
}

TEST_F(ParsedNotice, Utf8SubjectAndAddresses)
{
    DeliveryReportInput input = Notice();
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows; unsplit, \x9fe would be read as one number. The address below is split before
    // "cher" for the same reason.
    input.originalSubject = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xf0\x9f\x93\xa7";
    input.recipients.push_back(Recipient("j\xc3\xb6rg@b\xc3\xbc" "cher.example", ReportAction::Failed,
                                         "553 5.6.7 non-ASCII address not permitted"));
    const json parsed = ParsedReport(input);
    EXPECT_EQ(parsed["subject"], "Delivery failed: " + input.originalSubject);
    EXPECT_EQ(parsed["human_charset"], "utf-8");
    EXPECT_TRUE(Says(parsed, "Subject: " + input.originalSubject)) << parsed["human"];
    EXPECT_TRUE(Says(parsed, "<j\xc3\xb6rg@b\xc3\xbc" "cher.example>")) << parsed["human"];
    // The status part stays in ASCII: the address type turns to utf-8 and each other character is
    // written by its code point, ö as \x{F6}. The readable text shows the address itself.
    EXPECT_EQ(parsed["recipients"][0]["Final-Recipient"], "utf-8; j\\x{F6}rg@b\\x{FC}cher.example");
}

TEST_F(ParsedNotice, InjectedLinesStayInsideTheirValues)
{
    DeliveryReportInput input = Notice();
    // The blank line in this reply would end the recipient's group if it were kept, and the
    // Final-Recipient after it would open a second one. The count of one recipient below checks
    // for that.
    input.recipients.push_back(Recipient("bob@example.com", ReportAction::Failed,
                                         "550 5.1.1 no\r\nAction: delivered\r\n\r\nFinal-Recipient: rfc822; x@y"));
    input.noticeTo = "root@box.example.org\r\nBcc: victim@example.net";
    const json parsed = ParsedReport(input);
    ASSERT_EQ(parsed["recipients"].size(), 1U);
    EXPECT_EQ(parsed["recipients"][0]["Action"], "failed");
    // Each run of line breaks has become a single space, so the server's words all remain, but as
    // one value.
    EXPECT_EQ(parsed["recipients"][0]["Diagnostic-Code"],
              "smtp; 550 5.1.1 no Action: delivered Final-Recipient: rfc822; x@y");
    for (const json& name : parsed["headers"]) EXPECT_NE(name, "Bcc");
    EXPECT_EQ(parsed["to"], "root@box.example.org");
}

}  // namespace
}  // namespace mailagent
