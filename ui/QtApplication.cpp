/*
 * Provides a QApplication for the dialog's lifetime, borrowing the host's if there is one and
 * otherwise making its own. A borrowed one must support widgets and belong to the calling thread;
 * failures are kept as a state that callers check and can turn into log text.
 */
#include "QtApplication.h"

#include <cstdlib>

#include <QApplication>
#include <QThread>

namespace mailagent {
namespace {

bool EnvironmentSet(const char* name)
{
    // A variable that is set but empty counts as unset.
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Writable arrays because argv takes char*, and static because Qt requires the arguments to
// outlive the application.
char kProgramName[] = "mailagent";
char kPlatformOption[] = "-platform";
char kOffscreenPlatform[] = "offscreen";

}  // namespace

bool DisplayConfigured()
{
    // QT_QPA_PLATFORM counts as well, so a platform chosen there is not overridden by the
    // offscreen option.
    return EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY") ||
           EnvironmentSet("QT_QPA_PLATFORM");
}

ApplicationScope::ApplicationScope(WindowNeed need)
{
    if (QCoreApplication* existing = QCoreApplication::instance()) {
        if (qobject_cast<QApplication*>(existing) == nullptr) {
            state_ = ApplicationState::HostWithoutWidgets;
        } else if (existing->thread() != QThread::currentThread()) {
            state_ = ApplicationState::NotHostUiThread;
        }
        return;
    }
    // Qt aborts the process when it finds no platform to draw on, so the
    // absence of one is caught before the application is made.
    const bool display = DisplayConfigured();
    if (!display && need == WindowNeed::Visible) {
        state_ = ApplicationState::NoDisplay;
        return;
    }
    // Without a display the arguments read "mailagent -platform offscreen"; with one, just the
    // program name.
    argv_[argc_++] = kProgramName;
    if (!display) {
        argv_[argc_++] = kPlatformOption;
        argv_[argc_++] = kOffscreenPlatform;
    }
    owned_ = std::make_unique<QApplication>(argc_, argv_.data());
}

// Only an application made here sits in owned_ and ends with the scope; the host's is left
// running.
ApplicationScope::~ApplicationScope() = default;

const char* ApplicationProblemText(ApplicationState state)
{
    switch (state) {
    case ApplicationState::Ready:
        break;
    case ApplicationState::NoDisplay:
        return "Cannot show the configuration dialog: no display is available "
               "(neither DISPLAY nor WAYLAND_DISPLAY is set)";
    case ApplicationState::HostWithoutWidgets:
        return "Cannot show the configuration dialog: the host's Qt application cannot "
               "show widgets";
    case ApplicationState::NotHostUiThread:
        return "Cannot show the configuration dialog: it must be opened on the thread of "
               "the host's user interface";
    }
    return "";
}

}  // namespace mailagent
