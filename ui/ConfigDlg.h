// The page "Configuration" of the sheet "SMTP Mail Transport": the agent's
// eight settings as controls, the data exchange between the controls and the
// page's values, the enabling rules and the test-mail button.
//
// The controls' object names are the ids of the page's template ("11862"
// the check box, "11863" the server field, ...), so tests and readers find
// them by the same numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <QWidget>

#include "PageSettings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace mailagent {

class IMailTransportAgent;

class CConfigDlg final : public QWidget {
    Q_OBJECT

public:
    // `agent` opened the page and must outlive it; it is used by the test mail.
    explicit CConfigDlg(IMailTransportAgent& agent, QWidget* parent = nullptr);

    // The page opens: takes `settings` as its values, puts them into the
    // controls and applies the enabling rules.
    void Open(const PageSettings& settings);

    // The values as they stand (after the last data exchange).
    PageSettings Values() const;

    // Data exchange from the controls into the values, in the fixed order
    // port, expiry, server, sender, check box, password, user name. A number
    // field that fails shows the range message, gets the focus back and
    // stops the exchange there (later values keep their contents); false then.
    bool TakeValues();

    // Takes the values, then enables and checks the controls to match them.
    void RefreshControls();

    // The click on "Send Test Mail...".
    void OnSendTestMail();

private:
    void CreateControls();
    void ArrangeControls();
    void ConnectControls();
    void ShowValues();
    void OnAuthTypeClicked(std::int32_t authType);

    IMailTransportAgent& m_agent;

    int m_useSendMailer = 0;
    std::string m_serverName;
    std::uint32_t m_port = 0;
    std::int32_t m_authType = 0;
    std::string m_userName;
    std::string m_password;
    std::string m_sendMailFrom;
    std::uint32_t m_expiryHours = 0;
    int m_failureNotices = 0;

    QCheckBox* m_useSendMailerBox = nullptr;
    QCheckBox* m_failureNoticesBox = nullptr;
    QLineEdit* m_serverNameEdit = nullptr;
    QLineEdit* m_portEdit = nullptr;
    QLineEdit* m_sendMailFromEdit = nullptr;
    QLineEdit* m_expiryHoursEdit = nullptr;
    // Indexed by authentication type: None, Login, Plain, XOAUTH2, OAUTHBEARER.
    std::array<QRadioButton*, 5> m_authTypeRadios{};
    QLineEdit* m_userNameEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QPushButton* m_signInButton = nullptr;
    QPushButton* m_testMailButton = nullptr;
    // The number field the last exchange stopped at, if it failed.
    QLineEdit* m_refusedField = nullptr;
};

}  // namespace mailagent
