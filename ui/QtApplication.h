// The Qt application the dialogs run in: the host's when it has one, else
// one made on the calling thread for as long as the dialogs are needed.
#pragma once

#include <array>
#include <memory>

class QApplication;

namespace mailagent {

enum class WindowNeed {
    // The dialogs are shown to a user: a display must be configured.
    Visible,
    // Widgets are only rendered to a picture: without a display, an
    // application of our own draws offscreen.
    RenderOnly,
};

enum class ApplicationState {
    Ready,
    NoDisplay,           // none of DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM is set
    HostWithoutWidgets,  // the host runs a Qt application that cannot show widgets
    NotHostUiThread,     // the host's Qt application lives on another thread
};

// True when DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set and not empty.
bool DisplayConfigured();

// Makes a QApplication usable on the calling thread while it lives. Uses the
// host's when there is one and the calling thread is its thread; otherwise
// creates one (never while another Qt application exists) and destroys it
// again at the end of the scope.
class ApplicationScope {
public:
    explicit ApplicationScope(WindowNeed need);
    ~ApplicationScope();
    ApplicationScope(const ApplicationScope&) = delete;
    ApplicationScope& operator=(const ApplicationScope&) = delete;

    ApplicationState State() const { return state_; }
    bool Ready() const { return state_ == ApplicationState::Ready; }
    // True when this scope made the application (the host had none).
    bool Owned() const { return owned_ != nullptr; }

private:
    ApplicationState state_ = ApplicationState::Ready;
    // Qt keeps references to the argument count and vector for the
    // application's life, so they live here, declared before owned_.
    int argc_ = 0;
    std::array<char*, 4> argv_{};
    std::unique_ptr<QApplication> owned_;
};

// The log text for a state other than Ready.
const char* ApplicationProblemText(ApplicationState state);

}  // namespace mailagent
