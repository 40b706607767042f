#include "ConfigDlg.h"

#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "FieldText.h"
#include "MessageBoxes.h"
#include "SignInDialog.h"
#include "TestMailDialog.h"
#include "UnsignedField.h"

namespace mailagent {
namespace {

// What the page accepts: any TCP port, and at most three days in the queue.
constexpr UnsignedRange kPortRange{0, kMaxServerPort};
constexpr UnsignedRange kExpiryRange{0, kMaxExpirationHours};

// Widths in average characters (a dialog unit is a quarter of one), so the
// page grows with the font instead of clipping. The wide fields are a little
// over the template's 35 characters, so a usual sender address fits.
constexpr int kWideFieldChars = 40;
constexpr int kIndentChars = 2;
constexpr int kRadioGapChars = 3;
// Room for the longer of the two halves of a wrapped label: words do not
// break at the middle.
constexpr int kWrapSlackChars = 5;

constexpr std::size_t kAuthTypeCount = 5;

// Reads one number field; on failure tells the expected range.
bool TakeNumber(QWidget* page, QLineEdit* field, UnsignedRange range, std::uint32_t& value)
{
    const std::optional<std::uint32_t> parsed = ParseUnsigned(field->text(), range);
    if (!parsed) {
        ShowMessageBox(page, MessageBoxKind::Warning, RangeMessage(range));
        return false;
    }
    value = *parsed;
    return true;
}

// The refused field gets the focus so the user can correct it at once. It is
// enabled even with mail switched off: a stored number out of range would
// otherwise lock the page, since no exchange gets past it to the check box.
void HandFocusBack(QLineEdit& field)
{
    field.setEnabled(true);
    field.setFocus(Qt::OtherFocusReason);
    field.selectAll();
}

QLineEdit* MakeEdit(QWidget* parent, const char* id)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    return edit;
}

QLabel* MakeLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// Long texts show from their start, not scrolled to the cursor at the end.
void SetFieldText(QLineEdit& field, const QString& text)
{
    field.setText(text);
    field.setCursorPosition(0);
}

}  // namespace

CConfigDlg::CConfigDlg(IMailTransportAgent& agent, QWidget* parent)
    : QWidget(parent), m_agent(agent)
{
    setObjectName(QStringLiteral("11861"));
    CreateControls();
    ArrangeControls();
    ConnectControls();
}

void CConfigDlg::CreateControls()
{
    m_useSendMailerBox = new QCheckBox(tr("Use SMTP Mail Server"), this);
    m_useSendMailerBox->setObjectName(QStringLiteral("11862"));
    m_serverNameEdit = MakeEdit(this, "11863");
    m_portEdit = MakeEdit(this, "11864");
    RestrictToDigits(*m_portEdit);
    m_sendMailFromEdit = MakeEdit(this, "11871");
    m_expiryHoursEdit = MakeEdit(this, "11870");
    RestrictToDigits(*m_expiryHoursEdit);

    const std::array<QString, kAuthTypeCount> radioTexts{tr("None"), tr("Login"), tr("Plain"),
                                                         tr("XOAUTH2"), tr("OAUTHBEARER")};
    const std::array<const char*, kAuthTypeCount> radioIds{"11865", "11866", "11867", "11874", "11875"};
    auto* radioGroup = new QButtonGroup(this);
    for (std::size_t type = 0; type < kAuthTypeCount; ++type) {
        m_authTypeRadios[type] = new QRadioButton(radioTexts[type], this);
        m_authTypeRadios[type]->setObjectName(QString::fromLatin1(radioIds[type]));
        radioGroup->addButton(m_authTypeRadios[type], static_cast<int>(type));
    }

    m_userNameEdit = MakeEdit(this, "11868");
    m_passwordEdit = MakeEdit(this, "11869");
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_signInButton = new QPushButton(tr("Sign in..."), this);
    m_signInButton->setObjectName(QStringLiteral("11876"));
    m_signInButton->setAutoDefault(false);
    m_failureNoticesBox = new QCheckBox(tr("Mail the sender a notice when a message cannot be delivered"), this);
    m_failureNoticesBox->setObjectName(QStringLiteral("11877"));
    m_testMailButton = new QPushButton(tr("Send Test Mail..."), this);
    m_testMailButton->setObjectName(QStringLiteral("11872"));
    m_testMailButton->setAutoDefault(false);

    const QList<QWidget*> tabOrder{m_useSendMailerBox,  m_serverNameEdit,    m_portEdit,
                                   m_sendMailFromEdit,  m_expiryHoursEdit,   m_authTypeRadios[0],
                                   m_authTypeRadios[1], m_authTypeRadios[2], m_authTypeRadios[3],
                                   m_authTypeRadios[4], m_userNameEdit,      m_passwordEdit,
                                   m_signInButton,      m_failureNoticesBox, m_testMailButton};
    for (qsizetype i = 1; i < tabOrder.size(); ++i) {
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    }
}

void CConfigDlg::ArrangeControls()
{
    const int charWidth = fontMetrics().averageCharWidth();
    m_serverNameEdit->setMinimumWidth(charWidth * kWideFieldChars);
    m_sendMailFromEdit->setMinimumWidth(charWidth * kWideFieldChars);

    auto* frame = new QGroupBox(this);
    auto* grid = new QGridLayout(frame);
    const auto addRow = [grid](int row, QLabel* label, QWidget* field, Qt::Alignment alignment) {
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1, alignment);
    };
    addRow(0, MakeLabel(tr("SMTP Server:"), frame), m_serverNameEdit, {});
    addRow(1, MakeLabel(tr("Port:"), frame), m_portEdit, Qt::AlignLeft);

    auto* radios = new QHBoxLayout;
    radios->setSpacing(charWidth * kRadioGapChars);
    for (QRadioButton* radio : m_authTypeRadios) {
        radios->addWidget(radio);
    }
    radios->addStretch();
    grid->addWidget(MakeLabel(tr("Authentication:"), frame), 2, 0);
    grid->addLayout(radios, 2, 1);

    QLabel* userLabel = MakeLabel(tr("User name:"), frame);
    QLabel* passwordLabel = MakeLabel(tr("Password:"), frame);
    userLabel->setIndent(charWidth * kIndentChars);
    passwordLabel->setIndent(charWidth * kIndentChars);
    addRow(3, userLabel, m_userNameEdit, Qt::AlignLeft);
    auto* password = new QHBoxLayout;
    password->addWidget(m_passwordEdit);
    password->addWidget(m_signInButton);
    password->addStretch();
    grid->addWidget(passwordLabel, 4, 0);
    grid->addLayout(password, 4, 1);
    QLabel* senderLabel = MakeLabel(tr("Send mail from:"), frame);
    addRow(5, senderLabel, m_sendMailFromEdit, {});

    // Wrapped on two lines starting at the top of its row: a little over
    // half its length wide, and no narrower than the other labels.
    QLabel* expiryLabel = MakeLabel(tr("Messages expire in queue after:"), frame);
    expiryLabel->setWordWrap(true);
    expiryLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const int halfText = expiryLabel->fontMetrics().horizontalAdvance(expiryLabel->text()) / 2;
    expiryLabel->setFixedWidth(
        std::max(senderLabel->sizeHint().width(), halfText + charWidth * kWrapSlackChars));
    auto* expiry = new QHBoxLayout;
    expiry->addWidget(m_expiryHoursEdit);
    expiry->addWidget(MakeLabel(tr("Hours"), frame));
    expiry->addStretch();
    grid->addWidget(expiryLabel, 6, 0);
    grid->addLayout(expiry, 6, 1);
    grid->addWidget(m_failureNoticesBox, 7, 1, Qt::AlignLeft);
    grid->addWidget(m_testMailButton, 8, 1, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(9, 1);

    auto* page = new QVBoxLayout(this);
    page->addWidget(m_useSendMailerBox);
    page->addWidget(frame, 1);
}

void CConfigDlg::ConnectControls()
{
    connect(m_useSendMailerBox, &QCheckBox::clicked, this, [this] { RefreshControls(); });
    for (std::size_t type = 0; type < kAuthTypeCount; ++type) {
        connect(m_authTypeRadios[type], &QRadioButton::clicked, this,
                [this, type] { OnAuthTypeClicked(static_cast<std::int32_t>(type)); });
    }
    connect(m_testMailButton, &QPushButton::clicked, this, [this] { OnSendTestMail(); });
    connect(m_signInButton, &QPushButton::clicked, this, [this] { SignInFromPage(this, m_agent); });
}

void CConfigDlg::Open(const PageSettings& settings)
{
    m_serverName = settings.serverName;
    // Stored numbers are taken as they are, so one out of range shows as
    // stored and OK refuses it until it is corrected.
    m_port = static_cast<std::uint32_t>(settings.port);
    m_expiryHours = static_cast<std::uint32_t>(settings.expiryHours);
    m_sendMailFrom = settings.sendMailFrom;
    m_useSendMailer = settings.useSendMailer ? 1 : 0;
    m_authType = settings.authType;
    m_userName = settings.userName;
    m_password = settings.password;
    m_failureNotices = settings.failureNotices ? 1 : 0;
    ShowValues();
    RefreshControls();
}

PageSettings CConfigDlg::Values() const
{
    PageSettings settings;
    settings.serverName = m_serverName;
    settings.port = static_cast<std::int32_t>(m_port);
    settings.expiryHours = static_cast<std::int32_t>(m_expiryHours);
    settings.sendMailFrom = m_sendMailFrom;
    settings.useSendMailer = m_useSendMailer != 0;
    settings.authType = m_authType;
    settings.userName = m_userName;
    settings.password = m_password;
    settings.failureNotices = m_failureNotices != 0;
    return settings;
}

void CConfigDlg::ShowValues()
{
    SetFieldText(*m_portEdit, QString::number(m_port));
    SetFieldText(*m_expiryHoursEdit, QString::number(m_expiryHours));
    SetFieldText(*m_serverNameEdit, ToFieldText(m_serverName));
    SetFieldText(*m_sendMailFromEdit, ToFieldText(m_sendMailFrom));
    m_useSendMailerBox->setChecked(m_useSendMailer != 0);
    m_failureNoticesBox->setChecked(m_failureNotices != 0);
    SetFieldText(*m_passwordEdit, ToFieldText(m_password));
    SetFieldText(*m_userNameEdit, ToFieldText(m_userName));
}

bool CConfigDlg::TakeValues()
{
    m_refusedField = nullptr;
    if (!TakeNumber(this, m_portEdit, kPortRange, m_port)) {
        m_refusedField = m_portEdit;
    } else if (!TakeNumber(this, m_expiryHoursEdit, kExpiryRange, m_expiryHours)) {
        m_refusedField = m_expiryHoursEdit;
    }
    if (m_refusedField != nullptr) {
        HandFocusBack(*m_refusedField);
        return false;
    }
    m_serverName = FromFieldText(m_serverNameEdit->text(), m_serverName);
    m_sendMailFrom = FromFieldText(m_sendMailFromEdit->text(), m_sendMailFrom);
    m_useSendMailer = m_useSendMailerBox->isChecked() ? 1 : 0;
    m_failureNotices = m_failureNoticesBox->isChecked() ? 1 : 0;
    m_password = FromFieldText(m_passwordEdit->text(), m_password);
    m_userName = FromFieldText(m_userNameEdit->text(), m_userName);
    return true;
}

void CConfigDlg::RefreshControls()
{
    const bool taken = TakeValues();
    const bool mailOn = m_useSendMailer == 1;
    for (QWidget* control : std::initializer_list<QWidget*>{m_serverNameEdit, m_portEdit, m_expiryHoursEdit,
                                                            m_sendMailFromEdit, m_failureNoticesBox,
                                                            m_testMailButton}) {
        control->setEnabled(mailOn);
    }
    for (QRadioButton* radio : m_authTypeRadios) {
        radio->setEnabled(mailOn);
    }
    if (m_authType >= 0 && static_cast<std::size_t>(m_authType) < kAuthTypeCount) {
        m_authTypeRadios[static_cast<std::size_t>(m_authType)]->setChecked(true);
    }
    const bool credentials = mailOn && m_authType != 0;
    // A token type logs in with the sign-in's token, not with a password.
    const bool token = UsesAccessToken(m_authType);
    m_userNameEdit->setEnabled(credentials);
    m_passwordEdit->setEnabled(credentials && !token);
    m_signInButton->setEnabled(mailOn && token);
    if (!taken) {
        HandFocusBack(*m_refusedField);
    }
}

void CConfigDlg::OnAuthTypeClicked(std::int32_t authType)
{
    m_authType = authType;
    RefreshControls();
}

void CConfigDlg::OnSendTestMail()
{
    // A refused number has shown its message; the test runs with the values
    // as the failed exchange left them.
    TakeValues();
    SendTestMailFromPage(this, m_agent, Values());
}

}  // namespace mailagent
