/*
 * Asks for a recipient and sends a test mail with the values handed in by the page, not with the
 * stored settings. SendTestMailFromPage runs the dialog, then the blocking send, then one message
 * box with the outcome. Cancelling the dialog ends it there, with nothing sent and no box.
 */
#include "TestMailDialog.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "FieldText.h"
#include "MailTransportAgentInterface.h"
#include "MessageBoxes.h"

namespace mailagent {
namespace {

// The template's field is 148 dialog units wide: about 37 average characters.
constexpr int kAddressFieldChars = 37;

// The send blocks this thread until the server answers; the cursor says so.
class BusyCursor {
public:
    // Qt keeps override cursors on a stack, so each set needs exactly one restore. The destructor
    // does it even when the send throws, and copying is deleted because a copy would restore
    // twice.
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// Puts the server's answer under a fixed heading; with an empty answer the heading stands alone.
// The advice about encryption is added only when the note is kPasswordWithheld.
QString ErrorText(const std::string& response, std::int32_t loginNote)
{
    QString text = QCoreApplication::translate(
                       "TestMail", "Error sending the test mail!\n\nResponse from mail server:\n") +
                   ToFieldText(response);
    if (loginNote == kPasswordWithheld) {
        text += QCoreApplication::translate(
            "TestMail",
            "\n\nThe password goes only through an encrypted connection or to a server on this "
            "computer. Use the server's TLS port (465) or a server that offers STARTTLS.");
    }
    return text;
}

}  // namespace

TestMailDialog::TestMailDialog(QWidget* parent, const std::string& initialAddress)
    : QDialog(parent), m_initialAddress(initialAddress)
{
    setObjectName(QStringLiteral("11866"));
    setWindowTitle(tr("Test Mail Transmission"));

    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    // Enter in the address field presses this button.
    ok->setDefault(true);
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("2"));
    auto* prompt = new QLabel(tr("Send a test mail to the following e-mail address:"), this);
    m_addressEdit = new QLineEdit(this);
    m_addressEdit->setObjectName(QStringLiteral("11873"));
    // Scales with the font: at an average character width of 7 pixels the field is at least 37 * 7
    // = 259 pixels wide.
    m_addressEdit->setMinimumWidth(fontMetrics().averageCharWidth() * kAddressFieldChars);
    m_addressEdit->setText(ToFieldText(initialAddress));
    // Tab goes from OK to Cancel to the address, although the focus starts in the address field.
    setTabOrder(ok, cancel);
    setTabOrder(cancel, m_addressEdit);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ok);
    buttons->addStretch();
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(m_addressEdit);
    layout->addLayout(buttons);

    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    m_addressEdit->setFocus(Qt::OtherFocusReason);
    // With the proposed address selected, the first key typed replaces it.
    m_addressEdit->selectAll();
}

std::string TestMailDialog::Address() const
{
    // An untouched field returns the bytes the dialog was opened with, even when they are not
    // valid UTF-8.
    return FromFieldText(m_addressEdit->text(), m_initialAddress);
}

void SendTestMailFromPage(QWidget* page, IMailTransportAgent& agent, const PageSettings& values)
{
    // The sender's address is proposed as the recipient.
    TestMailDialog dialog(page, values.sendMailFrom);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const std::string recipient = dialog.Address();
    std::string response;
    std::int32_t result = -1;
    {
        // The scope ends right after the send, so the normal cursor is back before a message box
        // opens.
        BusyCursor busy;
        result = agent.SendTestMail(values.serverName, values.port, values.authType,
                                    values.userName, values.password, values.sendMailFrom,
                                    recipient, kTestMailSubject, kTestMailBody, response);
    }
    if (result == 0) {
        ShowMessageBox(page, MessageBoxKind::Information,
                       QCoreApplication::translate("TestMail", "Test mail sent successfully!"));
    } else {
        // The note is fetched after the send and only when it failed, that is, for any result
        // other than 0.
        ShowMessageBox(page, MessageBoxKind::Error,
                       ErrorText(response, agent.TestMailPasswordNote()));
    }
}

}  // namespace mailagent
