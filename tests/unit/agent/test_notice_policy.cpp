// Who gets which notice, as a table of requests and circumstances; and which
// messages count as notices themselves, so that they are never answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NoticePolicy.h"

namespace mailagent {
namespace {

// Checks which notices a message gets and which messages count as notices themselves. Small
// builders make a request and its circumstances, a table pairs them with the expected answers, and
// one loop puts each row through the failure, delay and success decisions. The remaining tests
// cover success into a mailbox and the recognition of a notice, first from two field values and
// then from a raw header block. The builder here sets only the always flag, which stands for a
// submission that gets failure and delay notices even with the setting off.
NoticeRequest Sendmail()
{
    NoticeRequest request;
    request.always = true;
    return request;
}

// The flags are positional, in the order always, never, success, failure, delay, so Notify(true,
// false, true, false, false) asks for success alone. Swapped arguments still compile, so check
// each position when adding a row.
NoticeRequest Notify(bool always, bool never, bool success, bool failure, bool delay)
{
    NoticeRequest request;
    request.always = always;
    request.notifyNever = never;
    request.notifySuccess = success;
    request.notifyFailure = failure;
    request.notifyDelay = delay;
    return request;
}

// Fills NoticeCircumstances by position, so the order here must follow that struct's members.
// Facts(false, false, false, true) is a server that took the request, with the setting off.
NoticeCircumstances Facts(bool setting, bool notice = false, bool nullSender = false,
                          bool serverTook = false)
{
    return {setting, notice, nullSender, serverTook};
}

// The last three members are the expected answers; name is printed when a row fails.
struct PolicyCase {
    const char* name;
    NoticeRequest request;
    NoticeCircumstances facts;
    bool failure;
    bool delay;
    SuccessNotice success;
};

// The rows show the precedence: a null sender or a message that is itself a notice cancels even a
// request for all three kinds, and never does the same with the setting on. The setting decides
// only where always is false. A server that took the request removes the success notice but leaves
// failure and delay as they were.
const std::vector<PolicyCase>& PolicyCases()
{
    using enum SuccessNotice;
    static const std::vector<PolicyCase> cases = {
        {"host message, setting off", NoticeRequest{}, Facts(false), false, false, None},
        {"host message, setting on", NoticeRequest{}, Facts(true), true, true, None},
        {"sendmail, setting off", Sendmail(), Facts(false), true, true, None},
        {"sendmail, NOTIFY=NEVER", Notify(true, true, false, false, false), Facts(true), false,
         false, None},
        {"NOTIFY=NEVER, server took it", Notify(true, true, false, false, false),
         Facts(true, false, false, true), false, false, None},
        {"NOTIFY=FAILURE only", Notify(true, false, false, true, false), Facts(false), true,
         false, None},
        {"NOTIFY=DELAY only", Notify(true, false, false, false, true), Facts(false), false, true,
         None},
        {"NOTIFY=SUCCESS only, no DSN at the server", Notify(true, false, true, false, false),
         Facts(false), false, false, Relayed},
        {"NOTIFY=SUCCESS, the server took the request", Notify(true, false, true, false, false),
         Facts(false, false, false, true), false, false, None},
        {"NOTIFY=SUCCESS,FAILURE,DELAY", Notify(true, false, true, true, true), Facts(false),
         true, true, Relayed},
        {"server took the request: failures it refused are still ours",
         Notify(true, false, true, true, true), Facts(false, false, false, true), true, true,
         None},
        {"success asked, host message, setting off", Notify(false, false, true, false, false),
         Facts(false), false, false, None},
        {"success asked, host message, setting on", Notify(false, false, true, false, false),
         Facts(true), false, false, Relayed},
        {"null sender", Notify(true, false, true, true, true), Facts(true, false, true), false,
         false, None},
        {"itself a notice", Notify(true, false, true, true, true), Facts(true, true), false,
         false, None},
    };
    return cases;
}

TEST(NoticePolicy, DecidesEachKindFromTheRequestAndTheCircumstances)
{
    for (const PolicyCase& row : PolicyCases()) {
        EXPECT_EQ(GetsFailureNotice(row.request, row.facts), row.failure) << row.name;
        EXPECT_EQ(GetsDelayWarning(row.request, row.facts), row.delay) << row.name;
        // The false says the message did not go into a mailbox, so a row can expect Relayed or
        // None but not Delivered.
        EXPECT_EQ(SuccessNoticeFor(row.request, row.facts, false), row.success) << row.name;
    }
}

TEST(NoticePolicy, SuccessIntoAMailboxIsDeliveredNotRelayed)
{
    const NoticeRequest request = Notify(true, false, true, false, false);
    EXPECT_EQ(SuccessNoticeFor(request, Facts(false), true), SuccessNotice::Delivered);
    // The null sender outranks the mailbox: the same request that gave Delivered now gives None.
    EXPECT_EQ(SuccessNoticeFor(request, Facts(false, false, true), true), SuccessNotice::None);
}

struct MarkCase {
    const char* contentType;
    const char* autoSubmitted;
    bool notice;
};

TEST(NoticePolicy, KnowsANoticeByItsContentTypeOrAutoSubmitted)
{
    // The type and the report-type must both match, whatever their case, folding, spaces or
    // comments. In the boundary row the semicolon sits inside quotes, so the text after it is no
    // parameter. For Auto-Submitted, an empty value, a comment alone or "no" in either case means
    // not a notice, while the other keywords here mean it is one.
    const MarkCase cases[] = {
        {"", "", false},
        {"text/plain; charset=utf-8", "", false},
        {"multipart/report; report-type=delivery-status; boundary=\"x\"", "", true},
        {"Multipart/Report; Report-Type=\"Delivery-Status\"", "", true},
        {" multipart/report (a comment) ;\r\n\treport-type = delivery-status", "", true},
        {"multipart/report; boundary=\"a;report-type=delivery-status\"", "", false},
        {"multipart/report; report-type=disposition-notification", "", false},
        {"multipart/report", "", false},
        {"multipart/mixed; report-type=delivery-status", "", false},
        {"text/plain", "no", false},
        {"text/plain", " No (a person wrote it)", false},
        {"text/plain", "auto-replied", true},
        {"text/plain", "auto-generated; owner-email=\"x@example.org\"", true},
        {"text/plain", "(only a comment)", false},
    };
    for (const MarkCase& row : cases)
        EXPECT_EQ(IsItselfANotice(row.contentType, row.autoSubmitted), row.notice)
            << "Content-Type: " << row.contentType << " / Auto-Submitted: " << row.autoSubmitted;
}

TEST(NoticePolicy, ReadsTheMarksFromTheHeaderBlockOnly)
{
    EXPECT_TRUE(HeaderMarksANotice("From: a@example.org\r\nContent-Type: multipart/report;\r\n"
                                   "\treport-type=delivery-status\r\n\r\nbody\r\n"));
    // Bare LF line ends and a lower-case field name must work as well as CRLF and the usual
    // spelling.
    EXPECT_TRUE(HeaderMarksANotice("auto-submitted: auto-replied\nSubject: x\n\nbody\n"));
    EXPECT_FALSE(HeaderMarksANotice("Subject: x\r\n\r\nAuto-Submitted: auto-replied\r\n"))
        << "a body line is no field";
    // The field name must match whole and from the line's start, so neither a longer name ending
    // in it nor the same words inside a Subject value count.
    EXPECT_FALSE(HeaderMarksANotice("X-Auto-Submitted: auto-replied\r\n\r\n"));
    EXPECT_FALSE(HeaderMarksANotice("Subject: Auto-Submitted: auto-replied\r\n\r\n"));
    EXPECT_FALSE(HeaderMarksANotice(""));
}

}  // namespace
}  // namespace mailagent
