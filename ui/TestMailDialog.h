// The dialog "Test Mail Transmission" that asks for the test mail's
// recipient, and the sending of the test mail from the configuration page.
#pragma once

#include <string>

#include <QDialog>

#include "PageSettings.h"

class QLineEdit;

namespace mailagent {

class IMailTransportAgent;

inline constexpr const char* kTestMailSubject = "Test Mail";
inline constexpr const char* kTestMailBody =
    "This is a test mail. Now that you can read this you can be sure that you have "
    "correctly configured the SMTP mail server settings.";

class TestMailDialog final : public QDialog {
    Q_OBJECT

public:
    // Opens with `initialAddress` in the address field ("11873"), which has
    // the focus. OK is "1", Cancel "2".
    TestMailDialog(QWidget* parent, const std::string& initialAddress);

    // The field's text as bytes; may be empty.
    std::string Address() const;

private:
    std::string m_initialAddress;
    QLineEdit* m_addressEdit = nullptr;
};

// Asks for the recipient and, on OK, sends the test mail through
// `agent.SendTestMail` with the page's `values` (saved or not), blocking with
// a busy cursor until the server has answered; then shows the success box or
// the error box with the response. Cancel sends nothing and shows nothing.
void SendTestMailFromPage(QWidget* page, IMailTransportAgent& agent, const PageSettings& values);

}  // namespace mailagent
