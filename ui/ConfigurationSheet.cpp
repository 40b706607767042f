/*
 * Runs the settings dialog either modally with saving or as a picture written to a PNG file. Both
 * paths secure a Qt application, open the store, fill the page from it and reduce the outcome to 0
 * or -1. Outer wrappers catch standard exceptions, and the pair of them is handed out as hooks.
 */
#include "ConfigurationSheet.h"

#include <exception>
#include <memory>
#include <string>

#include <QFile>
#include <QPixmap>

#include "ConfigDlg.h"
#include "MessageBoxes.h"
#include "PageSettings.h"
#include "QtApplication.h"
#include "Registry.h"
#include "SheetDialog.h"

namespace mailagent {
namespace {

// Lets the smart pointer end a store through Object::Destruct instead of delete, on early returns
// too.
struct StoreRelease {
    void operator()(Registry* store) const { Object::Destruct(store); }
};
using StoreHandle = std::unique_ptr<Registry, StoreRelease>;

StoreHandle OpenStore(ARegistry::Modus modus)
{
    return StoreHandle(Registry::Create(kSettingsLocation, modus, nullptr));
}

void LogProblem(Error_Handler* log, const std::string& text)
{
    if (log != nullptr) {
        log->Print_Out(Status_Error, "%s", text.c_str());
    }
}

std::int32_t ShowSheet(IMailTransportAgent& agent, Error_Handler* log)
{
    // Declared first so that it is destroyed last: widgets need a living QApplication from
    // construction to destruction.
    const ApplicationScope application(WindowNeed::Visible);
    if (!application.Ready()) {
        LogProblem(log, ApplicationProblemText(application.State()));
        return -1;
    }
    StoreHandle store = OpenStore(ARegistry::ReadWrite);
    if (!store) {
        return -1;
    }
    SheetDialog sheet(agent);
    sheet.Page().Open(ReadPageSettings(*store));
    if (sheet.exec() != QDialog::Accepted) {
        return -1;
    }
    WritePageSettings(*store, sheet.Page().Values());
    // The read-write handle is given up before Init, so the agent does not start over while this
    // one is still open.
    store.reset();
    agent.Init();
    return 0;
}

std::int32_t DrawSheet(IMailTransportAgent& agent, const std::string& pngPath)
{
    const ApplicationScope application(WindowNeed::RenderOnly);
    if (!application.Ready()) {
        return -1;
    }
    // Filled inside the inner block, so the store is already released when the sheet is built and
    // drawn.
    PageSettings settings;
    {
        const StoreHandle store = OpenStore(ARegistry::ReadOnly);
        if (!store) {
            return -1;
        }
        settings = ReadPageSettings(*store);
    }
    SheetDialog sheet(agent);
    // Nobody is there to close a box about a stored number out of range.
    MessageBoxFunction previous = ReplaceMessageBoxFunction(
        [](QWidget*, MessageBoxKind, const QString&) {});
    // Open runs the page's data exchange, which reports a bad number in a modal box. A stored port
    // of -1, for example, becomes 4294967295 and is refused.
    sheet.Page().Open(settings);
    ReplaceMessageBoxFunction(std::move(previous));
    sheet.adjustSize();
    const QPixmap picture = sheet.grab();
    const QString path = QFile::decodeName(QByteArray::fromStdString(pngPath));
    return picture.save(path, "PNG") ? 0 : -1;
}

// Nothing may be thrown into the host: the hooks end with -1 instead.
std::int32_t Configure(IMailTransportAgent& agent, Error_Handler* log)
{
    try {
        return ShowSheet(agent, log);
    } catch (const std::exception& error) {
        LogProblem(log, std::string("Cannot show the configuration dialog: ") + error.what());
    }
    return -1;
}

std::int32_t Render(IMailTransportAgent& agent, const std::string& pngPath)
{
    try {
        return DrawSheet(agent, pngPath);
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

ConfigurationUi MakeConfigurationUi()
{
    return ConfigurationUi{Configure, Render};
}

}  // namespace mailagent
