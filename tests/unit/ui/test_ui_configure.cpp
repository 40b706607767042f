// Configure from end to end: the sheet shown modally over a real settings
// store, what OK writes, what every other way out leaves alone, and when
// the agent is initialised again.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>

#include "ConfigurationSheet.h"
#include "SheetDialog.h"
#include "UiTestSupport.h"

namespace mailagent::test {
namespace {

// Each driver step is queued under the class name of the window it works on. PressOk and
// PressCancel cast without a check, so they belong in steps queued under kSheet.
constexpr const char* kSheet = "mailagent::SheetDialog";
constexpr const char* kTestMailDialog = "mailagent::TestMailDialog";

// Gives the listed settings as text whatever kind they were written as, so a port compares as
// "587" and a switch as "true". A name that was not stored makes at() throw, which fails the test.
std::map<std::string, std::string> StoredValues(const TemporaryStore& store)
{
    std::map<std::string, std::string> values;
    for (const StoredSetting& setting : store.List()) {
        values[setting.name] = setting.value;
    }
    return values;
}

// Works on disabled fields too, since setText ignores the enabled state. The text is decoded as
// UTF-8, so the bytes c3 a9 arrive as one character.
void SetText(QWidget& sheet, const char* id, const char* text)
{
    Find<QLineEdit>(sheet, id)->setText(QString::fromUtf8(text));
}

// QAbstractButton::click() does nothing on a disabled button, so with mail off the check box 11862
// has to be clicked before any radio button.
void Click(QWidget& sheet, const char* id) { Find<QAbstractButton>(sheet, id)->click(); }

void PressOk(QWidget& sheet)
{
    static_cast<SheetDialog&>(sheet).Buttons().button(QDialogButtonBox::Ok)->click();
}

void PressCancel(QWidget& sheet)
{
    static_cast<SheetDialog&>(sheet).Buttons().button(QDialogButtonBox::Cancel)->click();
}

class ConfigureTest : public ::testing::Test {
protected:
    // Returns after the modal sheet has gone, so the steps must be queued on the driver before
    // this call.
    std::int32_t RunConfigure() { return MakeConfigurationUi().configure(agent, &log); }

    // Called after RunConfigure. Without it, a step that never ran would go unnoticed wherever the
    // remaining expectations happen to hold.
    void ExpectDriverDone()
    {
        EXPECT_TRUE(driver.AllStepsRan());
        EXPECT_FALSE(driver.TimedOut());
    }

    TemporaryStore store;
    FakeAgent agent;
    CapturingLog log;
    MessageBoxRecorder boxes;
    ModalDriver driver;
};

TEST_F(ConfigureTest, CancelOnFirstUseShowsTheDefaultsAndWritesNothing)
{
    // The texts are copied out inside the step because the sheet's widgets are not available once
    // configure has returned.
    std::string shownServer;
    std::string shownSender;
    driver.Then(kSheet, [&](QWidget& sheet) {
        shownServer = Find<QLineEdit>(sheet, "11863")->text().toStdString();
        shownSender = Find<QLineEdit>(sheet, "11871")->text().toStdString();
        PressCancel(sheet);
    });

    EXPECT_EQ(RunConfigure(), -1);
    ExpectDriverDone();
    EXPECT_EQ(shownServer, "localhost");
    EXPECT_EQ(shownSender, "Mail Transport Agent <mailagent@localhost>");
    // The defaults seen on the page came from reading; showing them must not store them.
    EXPECT_TRUE(store.List().empty());
    EXPECT_EQ(agent.initCalls, 0);
    EXPECT_TRUE(log.entries.empty());
}

TEST_F(ConfigureTest, ClosingTheSheetAnyOtherWayWritesNothing)
{
    driver.Then(kSheet, [](QWidget& sheet) {
        // The edit gives the sheet something to lose, so a close that saved would leave entries in
        // the store.
        SetText(sheet, "11863", "changed.example.org");
        sheet.close();
    });

    EXPECT_EQ(RunConfigure(), -1);
    ExpectDriverDone();
    EXPECT_TRUE(store.List().empty());
    EXPECT_EQ(agent.initCalls, 0);
}

TEST_F(ConfigureTest, OkWritesAllNineValuesThenInitialisesTheAgent)
{
    driver.Then(kSheet, [](QWidget& sheet) {
        // Mail is off in an empty store, which leaves the radio buttons and the notices box
        // disabled. This click enables them; without it the clicks on 11867 and 11877 would have
        // no effect.
        Click(sheet, "11862");
        SetText(sheet, "11863", "smtp.example.org");
        SetText(sheet, "11864", "587");
        SetText(sheet, "11871", "Desk <desk@example.org>");
        SetText(sheet, "11870", "48");
        // The third radio button has index 2, the number expected below as "Authentication Type".
        // Its click also takes in the fields typed so far, so port and expiry must already be
        // valid here or a message box would appear.
        Click(sheet, "11867");
        SetText(sheet, "11868", "bob");
        // A percent sign and a two-byte character: the password has to come back byte for byte,
        // neither formatted nor re-encoded.
        SetText(sheet, "11869", "pa%s\xc3\xa9");
        Click(sheet, "11877");
        PressOk(sheet);
    });

    EXPECT_EQ(RunConfigure(), 0);
    ExpectDriverDone();
    EXPECT_EQ(agent.initCalls, 1);
    const std::map<std::string, std::string> values = StoredValues(store);
    // The count includes "Password" and "Use Send Mailer", whose listed values are not compared
    // here.
    EXPECT_EQ(values.size(), 9u);
    EXPECT_EQ(values.at("Server Name"), "smtp.example.org");
    EXPECT_EQ(values.at("Server Port"), "587");
    EXPECT_EQ(values.at("Message Expiration"), "48");
    EXPECT_EQ(values.at("Send Mail From"), "Desk <desk@example.org>");
    EXPECT_EQ(values.at("Authentication Type"), "2");
    EXPECT_EQ(values.at("User Name"), "bob");
    EXPECT_EQ(store.ReadPassword(), "pa%s\xc3\xa9");
    EXPECT_EQ(values.at("Failure Notices"), "true");
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(ConfigureTest, OkLeavesTheSettingThePageDoesNotShowAsStored)
{
    // Stored before the sheet opens, under a name the page does not write. The nine values of the
    // page and this one make the ten counted below.
    store.WriteInt("Connections", 9);
    driver.Then(kSheet, [](QWidget& sheet) {
        SetText(sheet, "11863", "smtp.example.org");
        PressOk(sheet);
    });

    EXPECT_EQ(RunConfigure(), 0);
    ExpectDriverDone();
    const std::map<std::string, std::string> values = StoredValues(store);
    EXPECT_EQ(values.size(), 10u);
    EXPECT_EQ(values.at("Server Name"), "smtp.example.org");
    EXPECT_EQ(values.at("Connections"), "9");
}

TEST_F(ConfigureTest, OkWithoutChangesWritesTheDefaultsEvenWithMailOff)
{
    // With mail off the fields are disabled, but OK still reads their texts, so the defaults shown
    // become stored values.
    driver.Then(kSheet, PressOk);

    EXPECT_EQ(RunConfigure(), 0);
    const std::map<std::string, std::string> values = StoredValues(store);
    EXPECT_EQ(values.size(), 9u);
    EXPECT_EQ(values.at("Server Name"), "localhost");
    EXPECT_EQ(values.at("Server Port"), "25");
    EXPECT_EQ(values.at("Message Expiration"), "24");
    EXPECT_EQ(values.at("Failure Notices"), "false");
    EXPECT_EQ(agent.initCalls, 1);
}

TEST_F(ConfigureTest, NoneThenOkStoresEmptyCredentialsWhileTheFieldsKeepTheirTexts)
{
    // Mail has to be on for the radio buttons to react, and type 1 makes the stored name and
    // password count as in use.
    store.WriteBool("Use Send Mailer", true);
    store.WriteInt("Authentication Type", 1);
    store.WriteString("User Name", "alice");
    store.WritePassword("Password", "secret");
    std::string shownUser;
    std::string shownPassword;
    driver.Then(kSheet, [&](QWidget& sheet) {
        // Sets the type to 0 and disables both credential fields without clearing them. The texts
        // are read after this click to show that; the empty values arise when the settings are
        // written.
        Click(sheet, "11865");
        shownUser = Find<QLineEdit>(sheet, "11868")->text().toStdString();
        shownPassword = Find<QLineEdit>(sheet, "11869")->text().toStdString();
        PressOk(sheet);
    });

    EXPECT_EQ(RunConfigure(), 0);
    EXPECT_EQ(shownUser, "alice");
    EXPECT_EQ(shownPassword, "secret");
    const std::map<std::string, std::string> values = StoredValues(store);
    EXPECT_EQ(values.at("Authentication Type"), "0");
    EXPECT_EQ(values.at("User Name"), "");
    EXPECT_EQ(store.ReadPassword(), "");
}

TEST_F(ConfigureTest, ARefusedNumberKeepsTheSheetOpenThenCancelWritesNothing)
{
    // This is the one entry the store may hold at the end, hence the expected size of 1.
    store.WriteBool("Use Send Mailer", true);
    bool stayedOpen = false;
    bool focusInPort = false;
    driver.Then(kSheet, [&](QWidget& sheet) {
        // One above the highest port, 65535, so the exchange stops at this field and OK does not
        // close the sheet.
        SetText(sheet, "11864", "65536");
        PressOk(sheet);
        stayedOpen = sheet.isVisible();
        // focusWidget() gives the child that last received focus within the sheet, so the check
        // does not depend on the window being active.
        focusInPort = sheet.focusWidget() == Find<QLineEdit>(sheet, "11864");
        PressCancel(sheet);
    });

    EXPECT_EQ(RunConfigure(), -1);
    ExpectDriverDone();
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(focusInPort);
    EXPECT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(StoredValues(store).size(), 1u);
    EXPECT_EQ(agent.initCalls, 0);
}

TEST_F(ConfigureTest, CancelAfterATestMailWritesNothingAndTheMailUsedTheUnsavedValues)
{
    driver
        .Then(kSheet,
              [](QWidget& sheet) {
                  Click(sheet, "11862");
                  SetText(sheet, "11863", "unsaved.example.org");
                  SetText(sheet, "11864", "2525");
                  // A direct click would open the test mail dialog from inside this step. Clicking
                  // later lets the step finish first, so that the next one can handle the dialog.
                  ClickLater(sheet, "11872");
              })
        .Then(kTestMailDialog,
              [](QWidget& dialog) {
                  SetText(dialog, "11873", "to@example.org");
                  Click(dialog, "1");
              })
        .Then(kSheet, PressCancel);

    EXPECT_EQ(RunConfigure(), -1);
    ExpectDriverDone();
    // Has to stop the test when no mail was sent, because the lines below index the first element.
    ASSERT_EQ(agent.testMails.size(), 1u);
    // The page takes in its fields before it sends, so the mail carries the typed server and port
    // 2525 although nothing was saved.
    EXPECT_EQ(agent.testMails[0].server, "unsaved.example.org");
    EXPECT_EQ(agent.testMails[0].port, 2525);
    EXPECT_EQ(agent.testMails[0].recipient, "to@example.org");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Test mail sent successfully!");
    EXPECT_TRUE(store.List().empty());
    EXPECT_EQ(agent.initCalls, 0);
}

TEST_F(ConfigureTest, AStoreThatCannotBeOpenedShowsNothing)
{
    // A file where the settings directory belongs.
    const std::filesystem::path blocker = store.Directory() / "blocked";
    std::ofstream(blocker) << "not a directory";
    // Set after the fixture has made its store, so that configure looks below a regular file,
    // where no directory can be created.
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    bool shown = false;
    // Expected not to run, which is why ExpectDriverDone is not called here. If the sheet did
    // appear, the step would cancel it and record that.
    driver.Then(kSheet, [&](QWidget& sheet) {
        shown = true;
        PressCancel(sheet);
    });

    EXPECT_EQ(RunConfigure(), -1);
    EXPECT_FALSE(shown);
    EXPECT_EQ(agent.initCalls, 0);
    EXPECT_TRUE(log.entries.empty());
}

}  // namespace
}  // namespace mailagent::test
