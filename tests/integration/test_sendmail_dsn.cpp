// `mailhost sendmail -N/-R/-V`: the DSN request goes as RET/ENVID and
// NOTIFY/ORCPT to a server that offers DSN, and none of it to aiosmtpd,
// which does not; an option no server could take ends with status 64 and
// queues nothing.
#include "ScriptedSmtpServer.h"
#include "test_sendmail_support.h"

namespace mailagent {
namespace {

using namespace sendmail_test;
using namespace std::chrono_literals;

const std::string kMessage = "From: ann@example.org\nTo: bob@example.net\nSubject: Nightly report\n\nAll fine.\n";
// The -V value holds a plus and an equals sign on purpose: both must be escaped as xtext, so
// cron+42=x has to reach the server as cron+2B42+3Dx.
const std::vector<std::string> kDsnOptions = {"-N", "success,failure", "-R", "hdrs", "-V", "cron+42=x",
                                              "bob@example.net"};

// What came between EHLO's line and DATA's.
std::string EnvelopeOf(const std::string& sent)
{
    // Skips the first line with its CR LF, so the text must begin with the whole EHLO line; the
    // result keeps the CR LF that ends the last RCPT line.
    const std::size_t start = sent.find("\r\n") + 2;
    return sent.substr(start, sent.find("DATA\r\n") - start);
}

TEST_F(SendmailTest, AServerOfferingDsnGetsTheRequestAsAsked)
{
    // One reply for each step of the client, in order: connection, EHLO, MAIL, RCPT, DATA, the
    // message, QUIT. SIZE is not offered, so the MAIL line expected below carries no SIZE.
    const test::ServerScript script = {
        test::Greet("220 dsn.test ESMTP\r\n"), test::OnLine("250-dsn.test\r\n250-DSN\r\n250 8BITMIME\r\n"),
        test::OnLine("250 2.1.0 Ok\r\n"),      test::OnLine("250 2.1.5 Ok\r\n"),
        test::OnLine("354 go ahead\r\n"),      test::OnData("250 2.0.0 queued\r\n"),
        test::OnLine("221 2.0.0 Bye\r\n")};
    test::ScriptedSmtpServer server({script});
    Configure(server.Port());
    const test::ProgramRun run = Sendmail(kDsnOptions, kMessage);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    // Sendmail returns before the detached runner has delivered, so the transcript is read only
    // after the connection has ended.
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 60s)) << test::ReadFile(Folder() + "/sendmail.log");
    EXPECT_EQ(EnvelopeOf(server.Received(0)),
              "MAIL FROM:<agent@example.org> RET=HDRS ENVID=cron+2B42+3Dx\r\n"
              "RCPT TO:<bob@example.net> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;bob@example.net\r\n");
    EXPECT_TRUE(WaitForRunnerIdle());
}

TEST_F(SendmailTest, AServerWithoutDsnGetsNoneOfItAndTakesTheMessage)
{
    StartServer();
    // The relay sits between mailhost and the peer to record the client's raw lines, because the
    // peer's envelope shows addresses but no parameters.
    test::RecordingRelay relay(peer_->Port());
    ASSERT_NE(relay.Port(), 0);
    Configure(relay.Port());
    const test::ProgramRun run = Sendmail(kDsnOptions, kMessage);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    ASSERT_TRUE(WaitForMessages(1)) << test::ReadFile(Folder() + "/sendmail.log");
    ASSERT_TRUE(relay.WaitForConnectionsEnded(1, 60s));
    // aiosmtpd offers SIZE, which the Date and Message-ID added make vary.
    const std::string envelope = EnvelopeOf(relay.FromClient());
    // regex_match must cover the whole envelope, so a single RET, ENVID, NOTIFY or ORCPT left in
    // it fails the test.
    EXPECT_TRUE(std::regex_match(envelope, std::regex("MAIL FROM:<agent@example\\.org> SIZE=[0-9]+\r\n"
                                                      "RCPT TO:<bob@example\\.net>\r\n")))
        << envelope;
    EXPECT_EQ(peer_->Envelope(1), "{\"mail_from\": \"agent@example.org\", \"rcpt_tos\": [\"bob@example.net\"]}");
    EXPECT_TRUE(WaitForRunnerIdle());
}

TEST_F(SendmailTest, ADsnOptionNoServerCouldTakeIsStatus64AndQueuesNothing)
{
    // A working server is configured so that the flush at the end would deliver anything wrongly
    // queued.
    StartServer();
    Configure(peer_->Port());
    // NEVER may not be combined with other conditions, and 101 characters is one more than an
    // ENVID may have.
    const std::vector<std::vector<std::string>> refused = {
        {"-N", "never,success", "bob@example.net"},
        {"-R", "body", "bob@example.net"},
        {"-V", std::string(101, 'e'), "bob@example.net"},
        {"-V", "with space", "bob@example.net"},
    };
    int count = 0;
    for (const std::vector<std::string>& args : refused) {
        SCOPED_TRACE(args[1]);
        // Each run gets its own capture folder, refused-0 to refused-3.
        const test::ProgramRun run = Sendmail(args, kMessage, "refused-" + std::to_string(count++));
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 64);
        EXPECT_NE(run.err.find("mailhost sendmail: -" + args[0].substr(1)), std::string::npos) << run.err;
    }
    // One check after the loop covers all the refused runs, since they share this test's queue.
    ExpectNothingQueuedOrSent();
}

}  // namespace
}  // namespace mailagent
