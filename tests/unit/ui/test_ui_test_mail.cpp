// The test mail from the configuration page: the dialog "Test Mail
// Transmission", what is sent with which values, and the box that tells the
// outcome.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "ConfigDlg.h"
#include "TestMailDialog.h"
#include "UiTestSupport.h"

namespace mailagent::test {
namespace {

// Most tests drive CConfigDlg directly, without the sheet around it. The page is opened with known
// values, then SendWith queues a step for the dialog and calls OnSendTestMail, which blocks until
// the dialog has closed and any send has finished. FakeAgent records what it was asked to send and
// answers with the result, response and note set beforehand, while MessageBoxRecorder keeps the
// boxes that would have been shown. Two tests stand apart: one opens the dialog by itself, the
// other shows a real message box.
constexpr const char* kTestMailDialog = "mailagent::TestMailDialog";
constexpr const char* kBody =
    "This is a test mail. Now that you can read this you can be sure that you have correctly "
    "configured the SMTP mail server settings.";

// The server, port and credentials differ from the stored defaults such as localhost and 25, so a
// send that fell back to defaults would fail the comparisons.
PageSettings PageValues()
{
    PageSettings settings;
    settings.serverName = "smtp.example.org";
    settings.port = 2525;
    settings.useSendMailer = true;
    settings.authType = 2;
    settings.userName = "alice";
    settings.password = "secret";
    settings.sendMailFrom = "Desk <desk@example.org>";
    return settings;
}

class TestMailTest : public ::testing::Test {
protected:
    void SetUp() override { page.Open(PageValues()); }

    // Clicks "Send Test Mail..." with `step` working the dialog.
    void SendWith(ModalDriver::Step step)
    {
        // A new driver for every call lets one test send several times, as the loop over login
        // notes does. The step must be queued before the page opens the dialog.
        ModalDriver driver;
        driver.Then(kTestMailDialog, std::move(step));
        page.OnSendTestMail();
        EXPECT_TRUE(driver.AllStepsRan());
        EXPECT_FALSE(driver.TimedOut());
    }

    FakeAgent agent;
    MessageBoxRecorder boxes;
    // Declared after the agent because it is constructed from it. Members are destroyed in reverse
    // order, so the page also goes first.
    CConfigDlg page{agent};
};

TEST(TestMailDialogTest, OpensWithTheAddressGivenAndTheFocusInItsField)
{
    TestMailDialog dialog(nullptr, "Desk <desk@example.org>");
    // show() does not block, so the dialog can be examined directly, without a driver.
    dialog.show();

    auto* field = Find<QLineEdit>(dialog, "11873");
    EXPECT_EQ(dialog.windowTitle(), "Test Mail Transmission");
    EXPECT_EQ(field->text(), "Desk <desk@example.org>");
    EXPECT_EQ(dialog.focusWidget(), field);
    // "1" is the id of OK and "2" that of Cancel. As the default button, OK also answers the Enter
    // key.
    EXPECT_TRUE(Find<QPushButton>(dialog, "1")->isDefault());
    EXPECT_EQ(dialog.Address(), "Desk <desk@example.org>");
}

// One way to leave the dialog without OK. A plain function pointer is enough because the lambdas
// below capture nothing.
struct CloseCase {
    const char* name;
    void (*close)(QWidget& dialog);
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from TestMailTest.
class TestMailCloseTest : public TestMailTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(TestMailCloseTest, ClosingTheDialogWithoutOkSendsNothing)
{
    SendWith(GetParam().close);
    EXPECT_TRUE(agent.testMails.empty());
    EXPECT_TRUE(boxes.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TestMailCloseTest,
    ::testing::Values(
        CloseCase{"Cancel", [](QWidget& d) { Find<QAbstractButton>(d, "2")->click(); }},
        CloseCase{"CloseBox", [](QWidget& d) { d.close(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TestMailTest, OkSendsTheFixedMessageWithThePagesValuesAndShowsSuccess)
{
    agent.sendResult = 0;
    SendWith([](QWidget& dialog) {
        Find<QLineEdit>(dialog, "11873")->setText("to@example.org");
        Find<QAbstractButton>(dialog, "1")->click();
    });

    ASSERT_EQ(agent.testMails.size(), 1u);
    // The reference stays valid because nothing is sent after this point. Another send could grow
    // the vector and move its elements.
    const TestMailCall& call = agent.testMails[0];
    EXPECT_EQ(call.server, "smtp.example.org");
    EXPECT_EQ(call.port, 2525);
    EXPECT_EQ(call.authType, 2);
    EXPECT_EQ(call.userName, "alice");
    EXPECT_EQ(call.password, "secret");
    EXPECT_EQ(call.sender, "Desk <desk@example.org>");
    EXPECT_EQ(call.recipient, "to@example.org");
    EXPECT_EQ(call.subject, "Test Mail");
    EXPECT_EQ(call.body, kBody);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::Information);
    EXPECT_EQ(boxes.boxes[0].text, "Test mail sent successfully!");
}

TEST_F(TestMailTest, AFailureShowsTheServersResponseAfterTheFixedText)
{
    agent.sendResult = -1;
    agent.sendResponse = "554 5.7.1 <to@example.org>: Relay access denied";
    // OK is pressed without touching the field, so the mail goes to the address the dialog opened
    // with: the page's own sender.
    SendWith([](QWidget& dialog) { Find<QAbstractButton>(dialog, "1")->click(); });

    ASSERT_EQ(agent.testMails.size(), 1u);
    EXPECT_EQ(agent.testMails[0].recipient, "Desk <desk@example.org>");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::Error);
    EXPECT_EQ(boxes.boxes[0].text,
              "Error sending the test mail!\n\nResponse from mail server:\n"
              "554 5.7.1 <to@example.org>: Relay access denied");
}

// The agent's typed note, not the text, says why: the user learns what to change.
TEST_F(TestMailTest, AWithheldPasswordIsExplained)
{
    agent.sendResult = -1;
    agent.sendResponse =
        "554 Transaction failed: the server offers no encryption, so the password was not sent.";
    // The response is the same in all three rounds and already mentions the password, so the note
    // alone can cause the difference. kPasswordWithheld adds the advice about TLS, while
    // kPasswordWentInClear and 0 leave the plain error text.
    for (const std::int32_t note : {kPasswordWithheld, kPasswordWentInClear, 0}) {
        agent.loginNote = note;
        // Without this the second round would find two boxes and the count below would fail.
        boxes.boxes.clear();
        SendWith([](QWidget& dialog) { Find<QAbstractButton>(dialog, "1")->click(); });
        ASSERT_EQ(boxes.boxes.size(), 1u);
        const QString expected =
            "Error sending the test mail!\n\nResponse from mail server:\n" +
            QString::fromStdString(agent.sendResponse) +
            (note == kPasswordWithheld
                 ? "\n\nThe password goes only through an encrypted connection or to a server on "
                   "this computer. Use the server's TLS port (465) or a server that offers STARTTLS."
                 : "");
        EXPECT_EQ(boxes.boxes[0].text, expected) << note;
    }
}

TEST_F(TestMailTest, AnEmptyAddressIsHandedOnAsItIs)
{
    agent.sendResult = -1;
    SendWith([](QWidget& dialog) {
        // No box and no refusal is expected from the dialog: the empty recipient reaches the
        // agent, which has to answer for it.
        Find<QLineEdit>(dialog, "11873")->clear();
        Find<QAbstractButton>(dialog, "1")->click();
    });
    ASSERT_EQ(agent.testMails.size(), 1u);
    EXPECT_EQ(agent.testMails[0].recipient, "");
}

TEST_F(TestMailTest, TheCursorIsBusyWhileTheSendBlocks)
{
    bool busy = false;
    // Runs inside the agent's send call, the one moment at which the busy cursor can be seen.
    agent.duringSend = [&] {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        busy = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
    };
    SendWith([](QWidget& dialog) { Find<QAbstractButton>(dialog, "1")->click(); });

    EXPECT_TRUE(busy);
    // Qt keeps override cursors on a stack, so a null pointer here means that every one that was
    // set has been restored.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(TestMailTest, ARefusedPortShowsItsMessageFirstAndTheTestUsesThePreviousValues)
{
    // 65536 is one too many for a port. The server name typed next is valid, yet it is not used
    // either: a refused field keeps the whole set of earlier values in force.
    Find<QLineEdit>(page, "11864")->setText("65536");
    Find<QLineEdit>(page, "11863")->setText("after.example.org");
    SendWith([](QWidget& dialog) { Find<QAbstractButton>(dialog, "1")->click(); });

    // The warning about the port comes first, then the box with the outcome of the send.
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::Warning);
    ASSERT_EQ(agent.testMails.size(), 1u);
    EXPECT_EQ(agent.testMails[0].port, 2525);
    EXPECT_EQ(agent.testMails[0].server, "smtp.example.org");
}

TEST(MessageBoxTest, TheRealBoxShowsAServersAnswerAsPlainTextWithItsIcon)
{
    // The markup must come out literally. Read as rich text, the tags would disappear and the
    // image would be looked up on the local disk.
    const QString answer = QStringLiteral("554 <b>denied</b> <img src=\"/etc/passwd\">");
    QString shownText;
    // Starts at the opposite of the expected value, as does the icon, so a step that did not run
    // cannot pass the checks.
    Qt::TextFormat format = Qt::RichText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    ModalDriver driver;
    // No MessageBoxRecorder exists in this test, so ShowMessageBox opens a real QMessageBox and
    // blocks until the step clicks OK.
    driver.Then("QMessageBox", [&](QWidget& window) {
        auto& box = static_cast<QMessageBox&>(window);
        shownText = box.text();
        format = box.textFormat();
        icon = box.icon();
        box.button(QMessageBox::Ok)->click();
    });

    ShowMessageBox(nullptr, MessageBoxKind::Error, answer);

    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_FALSE(driver.TimedOut());
    EXPECT_EQ(shownText, answer);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(icon, QMessageBox::Critical);
}

}  // namespace
}  // namespace mailagent::test
