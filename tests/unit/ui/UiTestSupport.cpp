/*
 * Implements the shared test helpers around state that belongs to the whole process: environment
 * variables, the message box function and the active modal window. Each helper installs itself in
 * its constructor. The store and the recorder undo that in their destructors, so they must be
 * destroyed in the reverse order of creation. The modal driver is a state machine run by a timer,
 * which also fires inside the event loop of a dialog blocking the test.
 */
#include "UiTestSupport.h"

#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPointer>

namespace mailagent::test {
namespace {

constexpr const char* kLocation = "SMTP Mail Server";
constexpr std::chrono::milliseconds kPollInterval{10};

struct StoreCloser {
    void operator()(Registry* store) const { Object::Destruct(store); }
};
using Store = std::unique_ptr<Registry, StoreCloser>;

// Each call opens the store anew and the caller's handle closes it on return. A failed open is
// recorded as a test failure and gives null, which callers must check.
Store OpenStore()
{
    Store store(Registry::Create(kLocation, ARegistry::ReadWrite, nullptr));
    EXPECT_NE(store, nullptr) << "settings store cannot be opened";
    return store;
}

}  // namespace

TemporaryStore::TemporaryStore()
{
    // mkdtemp replaces the six X characters in place, so the buffer must be writable and holds the
    // final path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "mailagent-ui-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory";
    }
    directory_ = pattern;
    setenv("XDG_CONFIG_HOME", directory_.c_str(), 1);
    setenv("XDG_STATE_HOME", directory_.c_str(), 1);
}

TemporaryStore::~TemporaryStore()
{
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::vector<StoredSetting> TemporaryStore::List() const
{
    const Store store = OpenStore();
    return store ? store->List() : std::vector<StoredSetting>{};
}

std::string TemporaryStore::ReadPassword() const
{
    const Store store = OpenStore();
    return store ? store->ReadPassword("Password", "<missing>") : std::string();
}

void TemporaryStore::WriteString(const char* name, const char* value) const
{
    if (const Store store = OpenStore()) {
        store->WriteString(name, value);
    }
}

void TemporaryStore::WritePassword(const char* name, const char* value) const
{
    if (const Store store = OpenStore()) {
        store->WritePassword(name, value);
    }
}

void TemporaryStore::WriteInt(const char* name, std::int32_t value) const
{
    if (const Store store = OpenStore()) {
        store->WriteInt(name, value);
    }
}

void TemporaryStore::WriteBool(const char* name, bool value) const
{
    if (const Store store = OpenStore()) {
        store->WriteBool(name, value);
    }
}

// The function captures this, so the recorder must stay at its address. `boxes` is declared before
// `previous_` and therefore exists before the function can be called.
MessageBoxRecorder::MessageBoxRecorder()
    : previous_(ReplaceMessageBoxFunction(
          [this](QWidget*, MessageBoxKind kind, const QString& text) {
              boxes.push_back({kind, text});
          }))
{
}

MessageBoxRecorder::~MessageBoxRecorder()
{
    ReplaceMessageBoxFunction(std::move(previous_));
}

// The limit counts from construction, not from the first step or the first dialog.
ModalDriver::ModalDriver(std::chrono::milliseconds limit)
    : deadline_(std::chrono::steady_clock::now() + limit)
{
    connect(&timer_, &QTimer::timeout, this, &ModalDriver::Poll);
    timer_.start(kPollInterval);
}

ModalDriver::~ModalDriver() = default;

ModalDriver& ModalDriver::Then(const char* className, Step step)
{
    steps_.push_back({QString::fromLatin1(className), std::move(step)});
    return *this;
}

void ModalDriver::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    // Checked before the steps, so no further step starts after the deadline. Each poll rejects
    // just the active dialog; stacked dialogs close one after another on later polls.
    if (std::chrono::steady_clock::now() > deadline_) {
        timedOut_ = true;
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        }
        return;
    }
    // The name must match exactly, namespace included; a subclass with its own Q_OBJECT does not
    // match its base's name.
    if (modal == nullptr || next_ == steps_.size() ||
        steps_[next_].className != QString::fromLatin1(modal->metaObject()->className())) {
        return;
    }
    // Advancing before the step is queued keeps a later poll from starting the same step twice.
    Step step = steps_[next_++].step;
    // Becomes null if the window is destroyed before the queued call runs, which then skips the
    // step.
    QPointer<QWidget> window(modal);
    // Queued, so this poll returns first and keeps running inside any modal
    // loop the step opens.
    QMetaObject::invokeMethod(
        this,
        [window, step] {
            if (window) {
                step(*window);
            }
        },
        Qt::QueuedConnection);
}

void ClickLater(QWidget& window, const char* buttonName)
{
    if (auto* button = Find<QAbstractButton>(window, buttonName)) {
        QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
    }
}

}  // namespace mailagent::test

#if defined(__SANITIZE_THREAD__)
// Qt's libraries are not built for ThreadSanitizer: it cannot see the
// atomics with which Qt's image thread pool hands work over, and reports
// races inside Qt. Only races with a Qt frame are left out.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n";
}
#endif
