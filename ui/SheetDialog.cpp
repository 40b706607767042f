/*
 * Builds the sheet around the configuration page and closes it on OK only after TakeValues returns
 * true; Cancel rejects without reading the page.
 */
#include "SheetDialog.h"

#include <QDialogButtonBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ConfigDlg.h"

namespace mailagent {

SheetDialog::SheetDialog(IMailTransportAgent& agent) : QDialog(nullptr)
{
    setWindowTitle(tr("SMTP Mail Transport"));
    auto* tabs = new QTabWidget(this);
    // Qt's parent chain owns the page, as it does the buttons, so these raw pointers need no
    // delete.
    m_page = new CConfigDlg(agent, tabs);
    tabs->addTab(m_page, tr("Configuration"));
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(m_buttons);

    connect(m_buttons, &QDialogButtonBox::accepted, this, &SheetDialog::OnOk);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void SheetDialog::OnOk()
{
    if (m_page->TakeValues()) {
        accept();
    }
}

}  // namespace mailagent
