// The test mail through the real agent: accepted by a real SMTP peer on
// 127.0.0.1, or refused by the mailer before any connection, with the
// outcome in the box the user sees.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QLineEdit>

#include "ConfigDlg.h"
#include "MailTransportAgent.h"
#include "SmtpPeer.h"
#include "UiTestSupport.h"

namespace mailagent::test {
namespace {

// A test starts an SmtpPeer, builds page values that point to its port and calls SendTo, which
// opens the page over a real MailTransportAgent and works the dialog. OnSendTestMail returns after
// the attempt has ended, so the box, the peer's messages, the agent's status and the log can be
// compared straight away. The recorder stands in for the box, but the mail itself takes the real
// path over the loopback address.
constexpr const char* kTestMailDialog = "mailagent::TestMailDialog";
constexpr const char* kErrorHead = "Error sending the test mail!\n\nResponse from mail server:\n";

// Lets unique_ptr end the agent through its own Destroy instead of delete.
struct AgentRelease {
    void operator()(MailTransportAgent* agent) const { agent->Destroy(); }
};

class TestMailDeliveryTest : public ::testing::Test {
protected:
    // Types `address` into the dialog and presses OK.
    void SendTo(const PageSettings& values, const char* address)
    {
        CConfigDlg page(*agent);
        page.Open(values);
        ModalDriver driver;
        // The pointer is captured by value. The text outlives the step because SendTo does not
        // return before the dialog is done.
        driver.Then(kTestMailDialog, [address](QWidget& dialog) {
            Find<QLineEdit>(dialog, "11873")->setText(QString::fromUtf8(address));
            Find<QAbstractButton>(dialog, "1")->click();
        });
        page.OnSendTestMail();
        EXPECT_TRUE(driver.AllStepsRan());
        EXPECT_FALSE(driver.TimedOut());
    }

    // Sets neither an authentication type nor credentials, so those stay at what PageSettings
    // starts with.
    PageSettings ToPeer(int port)
    {
        PageSettings values;
        values.serverName = "127.0.0.1";
        values.port = port;
        values.useSendMailer = true;
        values.sendMailFrom = "Desk <desk@example.org>";
        return values;
    }

    TemporaryStore store;
    CapturingLog log;
    MessageBoxRecorder boxes;
    // Declared last and so destroyed first, while the log whose address it was given still exists.
    std::unique_ptr<MailTransportAgent, AgentRelease> agent{new MailTransportAgent(&log)};
};

TEST_F(TestMailDeliveryTest, ARealServerAcceptsTheTestMailAndSuccessIsShown)
{
    SmtpPeer peer(store.Directory() / "received");
    // Port 0 means that the peer is not running. Stopping here gives a clear reason instead of a
    // failed send later.
    ASSERT_NE(peer.Port(), 0) << "aiosmtpd did not start";

    SendTo(ToPeer(peer.Port()), "to@example.org");

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Test mail sent successfully!");
    const std::vector<SmtpPeer::Message> received = peer.Messages();
    ASSERT_EQ(received.size(), 1u);
    // The quotes belong to the search, so the whole address must match. For the sender this also
    // shows that the envelope carries the bare address, without the display name "Desk" and the
    // angle brackets.
    EXPECT_NE(received[0].envelope.find("\"to@example.org\""), std::string::npos);
    EXPECT_NE(received[0].envelope.find("\"desk@example.org\""), std::string::npos);
    // The line end is part of the search, so a subject with anything after "Test Mail" would not
    // match.
    EXPECT_NE(received[0].data.find("Subject: Test Mail\r\n"), std::string::npos);
    EXPECT_NE(received[0].data.find("This is a test mail."), std::string::npos);
    // Starts at a value other than the expected 0, so GetStatus has to fill it in.
    std::int32_t status = -1;
    EXPECT_EQ(agent->GetStatus(0, status), 0);
    EXPECT_EQ(status, 0) << "the test mail is recorded as message 0, delivered";
    const bool logged = std::any_of(log.entries.begin(), log.entries.end(), [](const LogEntry& e) {
        return e.severity == Status_Info && e.text.find("to@example.org") != std::string::npos &&
               e.text.find("Test Mail") != std::string::npos;
    });
    EXPECT_TRUE(logged) << "one entry tells the delivery to the typed address";
}

struct RefusalCase {
    const char* name;
    const char* sender;
    const char* address;
    const char* response;
};

// Takes SendTo and the members from the delivery fixture and adds the case as a parameter.
class TestMailRefusalTest : public TestMailDeliveryTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TestMailRefusalTest, TheMailersTextFollowsTheFixedErrorText)
{
    // The peer is running and reachable although no mail should arrive. Its empty message list
    // then shows that the mailer stopped the mail itself, not that the connection failed.
    SmtpPeer peer(store.Directory() / "received");
    ASSERT_NE(peer.Port(), 0) << "aiosmtpd did not start";
    PageSettings values = ToPeer(peer.Port());
    values.sendMailFrom = GetParam().sender;

    SendTo(values, GetParam().address);

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text.toStdString(), std::string(kErrorHead) + GetParam().response);
    EXPECT_TRUE(peer.Messages().empty());
}

// Each case leaves out one address and supplies the other, so the text shown can be traced to the
// missing one. The names become test names, which allow no spaces.
INSTANTIATE_TEST_SUITE_P(
    Missing, TestMailRefusalTest,
    ::testing::Values(
        RefusalCase{"Recipient", "Desk <desk@example.org>", "",
                    "451 Requested action aborted: local error: No recipient address given"},
        RefusalCase{"Sender", "", "to@example.org",
                    "451 Requested action aborted: local error: No sender address given"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent::test
