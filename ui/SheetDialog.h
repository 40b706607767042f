// The sheet "SMTP Mail Transport": one tab holding the page "Configuration",
// OK and Cancel, no Apply.
#pragma once

#include <QDialog>

class QDialogButtonBox;

namespace mailagent {

class CConfigDlg;
class IMailTransportAgent;

class SheetDialog final : public QDialog {
    Q_OBJECT

public:
    // Made without a parent window; `agent` must outlive the sheet.
    explicit SheetDialog(IMailTransportAgent& agent);

    CConfigDlg& Page() { return *m_page; }
    QDialogButtonBox& Buttons() { return *m_buttons; }

private:
    // OK closes the sheet only when the page's values pass the exchange;
    // otherwise it stays open with the focus in the refused field.
    void OnOk();

    CConfigDlg* m_page = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
};

}  // namespace mailagent
