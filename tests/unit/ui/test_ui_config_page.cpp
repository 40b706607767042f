// The page "Configuration" inside its sheet, worked as a user would: what it
// shows, which controls it enables, the data exchange with its range checks
// and the order in which a failure stops it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "ConfigDlg.h"
#include "SheetDialog.h"
#include "UiTestSupport.h"

namespace mailagent::test {
namespace {

// Opens the configuration page in its SheetDialog, works the controls by object name and checks
// what the page shows, enables and hands back through Values(). A click on the mail check box, on
// an authentication type or on OK runs the data exchange, which takes the port first, then the
// expiry, then the remaining fields, and stops at the first number it refuses. Numbers taken
// before that point stay taken. Refusals land in the MessageBoxRecorder, so the tests count boxes
// to see how often an exchange failed. The ids stand here in tab order, which one test compares
// directly.
const std::vector<std::string> kControlIds{"11862", "11863", "11864", "11871", "11870", "11865", "11866",
                                           "11867", "11874", "11875", "11868", "11869", "11876", "11877",
                                           "11872"};

// Valid settings with mail on and authType 1, the Login type. The expiry is left at its default,
// 24, which later tests rely on when they check that a refused exchange left it alone.
PageSettings MailOnWithLogin()
{
    PageSettings settings;
    settings.serverName = "smtp.example.org";
    settings.port = 587;
    settings.useSendMailer = true;
    settings.authType = 1;
    settings.userName = "alice";
    settings.password = "secret";
    return settings;
}

class ConfigPageTest : public ::testing::Test {
protected:
    // The page gets its settings before the sheet is shown. Opening already runs one exchange, so
    // a stored number out of range puts a box in the recorder before the test has done anything.
    void Open(const PageSettings& settings)
    {
        sheet.Page().Open(settings);
        sheet.show();
    }

    QLineEdit* Edit(const char* id) { return Find<QLineEdit>(sheet, id); }
    // QAbstractButton covers check boxes, radio buttons and push buttons alike, so one helper can
    // click them; tests that need the exact kind call Find themselves.
    QAbstractButton* Button(const char* id) { return Find<QAbstractButton>(sheet, id); }
    // Clicks the real button, so the sheet's own handling decides whether the dialog may close.
    void ClickOk() { sheet.Buttons().button(QDialogButtonBox::Ok)->click(); }
    bool StillOpen() { return sheet.isVisible() && sheet.result() != QDialog::Accepted; }

    // Collects the ids from kControlIds whose controls are enabled. Qt reports a control as
    // disabled when its parent is, so this is what a user could really reach. Being a set, the
    // result compares without regard to order.
    std::set<std::string> EnabledControls()
    {
        std::set<std::string> enabled;
        for (const std::string& id : kControlIds) {
            if (Find<QWidget>(sheet, id.c_str())->isEnabled()) {
                enabled.insert(id);
            }
        }
        return enabled;
    }

    // Members are destroyed in reverse order, so the agent and the recorder outlive the sheet that
    // uses them.
    FakeAgent agent;
    MessageBoxRecorder boxes;  // before the sheet: opening may show a box
    SheetDialog sheet{agent};
};

TEST_F(ConfigPageTest, FirstUseShowsTheDefaultsWithOnlyTheCheckBoxEnabled)
{
    Open(PageSettings{});

    EXPECT_EQ(sheet.windowTitle(), "SMTP Mail Transport");
    EXPECT_FALSE(Find<QCheckBox>(sheet, "11862")->isChecked());
    EXPECT_EQ(Edit("11863")->text(), "localhost");
    EXPECT_EQ(Edit("11864")->text(), "25");
    EXPECT_EQ(Edit("11871")->text(), "Mail Transport Agent <mailagent@localhost>");
    EXPECT_EQ(Edit("11870")->text(), "24");
    EXPECT_TRUE(Find<QRadioButton>(sheet, "11865")->isChecked());
    EXPECT_EQ(Edit("11868")->text(), "");
    EXPECT_EQ(Edit("11869")->text(), "");
    EXPECT_FALSE(Find<QCheckBox>(sheet, "11877")->isChecked()) << "no notices unless asked for";
    EXPECT_EQ(EnabledControls(), std::set<std::string>{"11862"});
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(ConfigPageTest, ThePasswordIsMaskedAndOnlyOkAndCancelAreOffered)
{
    Open(MailOnWithLogin());
    EXPECT_EQ(Edit("11869")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet.Buttons().standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

// Walks Qt's focus chain from the first control and notes the known ids in the order they come up.
TEST_F(ConfigPageTest, TabOrderFollowsTheTemplate)
{
    Open(MailOnWithLogin());
    std::vector<std::string> order;
    QWidget* widget = Button("11862");
    // The focus chain is a ring that also holds other widgets, such as the sheet's buttons.
    // Unknown names are skipped, and the limit of 200 steps ends the walk if an id is missing from
    // the ring.
    for (std::size_t steps = 0; steps < 200 && order.size() < kControlIds.size(); ++steps) {
        const std::string name = widget->objectName().toStdString();
        if (std::find(kControlIds.begin(), kControlIds.end(), name) != kControlIds.end()) {
            order.push_back(name);
        }
        widget = widget->nextInFocusChain();
    }
    EXPECT_EQ(order, kControlIds);
}

// One authentication type: the radio button that selects it and the controls it adds to the common
// twelve. None adds nothing, the password types add the user name and password, and the token
// types add the user name and the sign-in button.
struct EnablingCase {
    const char* name;
    const char* radio;
    // The controls enabled beside those of every type with mail on.
    std::set<std::string> credentials;
};

class ConfigPageEnablingTest : public ConfigPageTest,
                               public ::testing::WithParamInterface<EnablingCase> {};

// Starts with mail off, turns it on, picks a type, then turns mail off again, which must leave the
// check box alone enabled whatever type was chosen.
TEST_P(ConfigPageEnablingTest, TheCheckBoxEnablesTheFieldsAndCredentialsNeedAuthentication)
{
    Open(PageSettings{});
    Button("11862")->click();
    Button(GetParam().radio)->click();

    // Twelve of the fifteen ids; the other three, 11868, 11869 and 11876, depend on the type and
    // come from the case.
    std::set<std::string> expected{"11862", "11863", "11864", "11871", "11870", "11865",
                                   "11866", "11867", "11874", "11875", "11877", "11872"};
    expected.insert(GetParam().credentials.begin(), GetParam().credentials.end());
    EXPECT_EQ(EnabledControls(), expected);

    Button("11862")->click();
    EXPECT_EQ(EnabledControls(), std::set<std::string>{"11862"});
    EXPECT_TRUE(boxes.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(AuthTypes, ConfigPageEnablingTest,
                         ::testing::Values(EnablingCase{"None", "11865", {}},
                                           EnablingCase{"Login", "11866", {"11868", "11869"}},
                                           EnablingCase{"Plain", "11867", {"11868", "11869"}},
                                           // A token replaces the password; "Sign in..." gets it.
                                           EnablingCase{"XOAuth2", "11874", {"11868", "11876"}},
                                           EnablingCase{"OAuthBearer", "11875", {"11868", "11876"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Choosing None disables the fields without clearing them, so a user who switches back finds the
// login as it was. Values() then reports type 0.
TEST_F(ConfigPageTest, NoneDisablesTheCredentialsButKeepsTheirTexts)
{
    Open(MailOnWithLogin());
    Button("11865")->click();

    EXPECT_FALSE(Edit("11868")->isEnabled());
    EXPECT_FALSE(Edit("11869")->isEnabled());
    EXPECT_EQ(Edit("11868")->text(), "alice");
    EXPECT_EQ(Edit("11869")->text(), "secret");
    ClickOk();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(sheet.Page().Values().authType, 0);
}

// One text typed into a number field. For a refused text, range is the wording the warning must
// contain; for an accepted one it is empty and not looked at.
struct RangeCase {
    const char* name;
    const char* field;
    const char* text;
    bool accepted;
    const char* range;
};

class ConfigPageRangeTest : public ConfigPageTest,
                            public ::testing::WithParamInterface<RangeCase> {};

// An accepted text closes the sheet without a box and arrives in Values(); a refused one keeps the
// sheet open with one warning.
TEST_P(ConfigPageRangeTest, OkChecksTheNumberFields)
{
    const RangeCase& c = GetParam();
    Open(MailOnWithLogin());
    Edit(c.field)->setText(QString::fromLatin1(c.text));
    ClickOk();

    if (c.accepted) {
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
        EXPECT_TRUE(boxes.boxes.empty());
        const PageSettings values = sheet.Page().Values();
        const std::int32_t taken =
            std::string(c.field) == "11864" ? values.port : values.expiryHours;
        // Reached for accepted texts alone, which matters because std::stoi throws on the empty
        // text and, with a 32-bit int, on 4294967296.
        EXPECT_EQ(taken, std::stoi(c.text));
        return;
    }
    EXPECT_TRUE(StillOpen());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, MessageBoxKind::Warning);
    EXPECT_TRUE(boxes.boxes[0].text.contains(QString::fromLatin1(c.range)))
        << boxes.boxes[0].text.toStdString();
    // The refused field gets the focus with its whole text selected, so that typing replaces it at
    // once. For the empty cases the selection is empty too.
    EXPECT_EQ(sheet.focusWidget(), Edit(c.field));
    EXPECT_EQ(Edit(c.field)->selectedText(), QString::fromLatin1(c.text));
}

// Tests both ends of each range and the first value above it. PortOverflow is 2 to the power of
// 32, which would wrap to 0, a valid port, if the text were cut to 32 bits before the range check.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConfigPageRangeTest,
    ::testing::Values(RangeCase{"PortAboveRange", "11864", "65536", false, "0 to 65535"},
                      RangeCase{"PortEmpty", "11864", "", false, "0 to 65535"},
                      RangeCase{"PortOverflow", "11864", "4294967296", false, "0 to 65535"},
                      RangeCase{"PortZero", "11864", "0", true, ""},
                      RangeCase{"PortHighest", "11864", "65535", true, ""},
                      RangeCase{"ExpiryAboveRange", "11870", "73", false, "0 to 72"},
                      RangeCase{"ExpiryEmpty", "11870", "", false, "0 to 72"},
                      RangeCase{"ExpiryZero", "11870", "0", true, ""},
                      RangeCase{"ExpiryHighest", "11870", "72", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses insert(), which validates the result and drops a piece that does not fit. From the empty
// field "-" is refused, "4a" is refused as a whole so that not even the 4 stays, and "2" is taken.
TEST_F(ConfigPageTest, TheNumberFieldsTakeOnlyTypedDigits)
{
    Open(MailOnWithLogin());
    for (const char* id : {"11864", "11870"}) {
        QLineEdit* field = Edit(id);
        field->clear();
        field->setFocus();
        field->insert(QStringLiteral("-"));
        field->insert(QStringLiteral("4a"));
        field->insert(QStringLiteral("2"));
        EXPECT_EQ(field->text(), "2") << id;
    }
}

TEST_F(ConfigPageTest, TheFirstRefusedNumberStopsTheExchangeInItsOrder)
{
    Open(MailOnWithLogin());
    Edit("11864")->setText("65536");
    Edit("11870")->setText("80");
    Edit("11863")->setText("other.example.org");
    // setChecked() does not emit clicked(), so no exchange runs here and the single box counted
    // below comes from OK.
    Button("11862")->setChecked(false);

    ClickOk();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.contains("0 to 65535"));
    // The port is first in the exchange, so its refusal leaves the expiry, the server name and the
    // check box at their old values, although the controls already show new ones.
    PageSettings values = sheet.Page().Values();
    EXPECT_EQ(values.port, 587);
    EXPECT_EQ(values.expiryHours, 24);
    EXPECT_EQ(values.serverName, "smtp.example.org");
    EXPECT_TRUE(values.useSendMailer);

    // The port passes now; the exchange stops at the expiry, after it.
    Edit("11864")->setText("2525");
    ClickOk();
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_TRUE(boxes.boxes[1].text.contains("0 to 72"));
    EXPECT_EQ(sheet.focusWidget(), Edit("11870"));
    // The exchange is not all or nothing: the port of 2525 has been taken even though the expiry
    // of 80 stopped it, while the server name, which comes later, is still the old one.
    values = sheet.Page().Values();
    EXPECT_EQ(values.port, 2525);
    EXPECT_EQ(values.serverName, "smtp.example.org");
    EXPECT_TRUE(StillOpen());
}

// The expiry is shown as an unsigned 32-bit number, so a stored -1 appears as 4294967295. Three
// boxes are expected: the port on opening, the port again at the first OK, and the expiry at the
// second.
TEST_F(ConfigPageTest, StoredNumbersOutOfRangeShowAsStoredAndBlockOkUntilCorrected)
{
    PageSettings stored = MailOnWithLogin();
    stored.port = 70000;
    stored.expiryHours = -1;
    Open(stored);

    EXPECT_EQ(Edit("11864")->text(), "70000");
    EXPECT_EQ(Edit("11870")->text(), "4294967295");
    ASSERT_EQ(boxes.boxes.size(), 1u) << "the page's first exchange refuses the port";

    ClickOk();
    EXPECT_TRUE(StillOpen());
    Edit("11864")->setText("25");
    ClickOk();
    EXPECT_TRUE(StillOpen());
    EXPECT_EQ(sheet.focusWidget(), Edit("11870"));
    Edit("11870")->setText("24");
    ClickOk();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(boxes.boxes.size(), 3u);
}

// With mail off the port would normally be disabled, and a bad stored value could then not be
// corrected while it blocks the exchange. The refused field therefore stays enabled and has the
// focus.
TEST_F(ConfigPageTest, AStoredPortOutOfRangeStaysCorrectableWithMailOff)
{
    PageSettings stored;
    stored.port = 70000;
    Open(stored);

    EXPECT_EQ(EnabledControls(), (std::set<std::string>{"11862", "11864"}));
    EXPECT_EQ(sheet.focusWidget(), Edit("11864"));
    Edit("11864")->setText("25");
    Button("11862")->click();
    // The default type is None, so turning mail on enables the twelve common controls and no
    // credentials.
    EXPECT_EQ(EnabledControls().size(), 12u);
    ClickOk();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_TRUE(sheet.Page().Values().useSendMailer);
}

// The click changes the box on screen first, then the exchange stops at the port before reaching
// the box. Screen and settings differ for a while: the box looks unchecked, but useSendMailer is
// still true and the fields keep their enabling.
TEST_F(ConfigPageTest, ACheckBoxClickOverARefusedPortKeepsThePreviousEnabling)
{
    Open(MailOnWithLogin());
    Edit("11864")->setText("65536");
    Button("11862")->click();  // unchecks the box

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.contains("0 to 65535"));
    EXPECT_FALSE(Find<QCheckBox>(sheet, "11862")->isChecked());
    EXPECT_TRUE(Edit("11863")->isEnabled()) << "the box was not taken: mail is still on";
    EXPECT_TRUE(sheet.Page().Values().useSendMailer);
    EXPECT_EQ(sheet.focusWidget(), Edit("11864"));

    // The next exchange that succeeds takes the box and disables the fields.
    Edit("11864")->setText("25");
    // The click is on a radio button, yet the exchange it starts reads the whole page and so takes
    // the box unchecked earlier.
    Button("11865")->click();
    EXPECT_FALSE(sheet.Page().Values().useSendMailer);
    EXPECT_EQ(EnabledControls(), std::set<std::string>{"11862"});
}

// Type 5 matches no radio button but is not None either, so the user name stays enabled. OK must
// hand the 5 back unchanged instead of falling back to a known type.
TEST_F(ConfigPageTest, AnUnknownStoredAuthTypeChecksNoRadioAndStaysUntilAClick)
{
    PageSettings stored = MailOnWithLogin();
    stored.authType = 5;
    Open(stored);

    for (const char* id : {"11865", "11866", "11867", "11874", "11875"}) {
        EXPECT_FALSE(Find<QRadioButton>(sheet, id)->isChecked()) << id;
    }
    EXPECT_TRUE(Edit("11868")->isEnabled());
    ClickOk();
    EXPECT_EQ(sheet.Page().Values().authType, 5);

    // The sheet is closed by now, but the object still lives and a click on a hidden button still
    // works. Plain is stored as 2.
    Button("11867")->click();
    EXPECT_EQ(sheet.Page().Values().authType, 2);
    EXPECT_TRUE(Find<QRadioButton>(sheet, "11867")->isChecked());
}

}  // namespace
}  // namespace mailagent::test
