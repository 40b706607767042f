// Which Qt application the dialogs run in, tested in programs that start
// without one: made on the calling thread when the host has none, the
// host's otherwise, and a refusal instead of an abort where none can work.
// CTest runs every case in a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include <QApplication>
#include <QCoreApplication>

#include "ConfigurationSheet.h"
#include "QtApplication.h"
#include "UiTestSupport.h"

namespace mailagent::test {
namespace {

// Clears all three variables that DisplayConfigured() looks at, so the developer's own session
// cannot change a result.
void WithoutDisplay()
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
}

void Offscreen()
{
    WithoutDisplay();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// A host program's own application object.
struct HostApplication {
    // QApplication keeps references to argc and argv, so this object must be declared before the
    // application and outlive it.
    int argc = 1;
    char name[8] = "host";
    char* argv[2] = {name, nullptr};
};

// Besides the return value and the single log entry, this checks that the refusal comes early: the
// agent is not initialised, no application remains and no settings folder is created.
TEST(QtApplicationTest, WithoutADisplayConfigureRefusesAndLogsOnce)
{
    WithoutDisplay();
    TemporaryStore store;
    FakeAgent agent;
    CapturingLog log;

    EXPECT_EQ(MakeConfigurationUi().configure(agent, &log), -1);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].severity, Status_Error);
    EXPECT_NE(log.entries[0].text.find("no display is available"), std::string::npos);
    EXPECT_EQ(agent.initCalls, 0);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(store.Directory() / "mailagent"));
}

TEST(QtApplicationTest, WithoutADisplayOrLogConfigureStillRefuses)
{
    WithoutDisplay();
    FakeAgent agent;
    EXPECT_EQ(MakeConfigurationUi().configure(agent, nullptr), -1);
}

// Drawing to a file needs no screen, so the same environment in which configure() returns -1 lets
// render() return 0 and leave a picture.
TEST(QtApplicationTest, WithoutADisplayTheRenderDrawsOffscreen)
{
    WithoutDisplay();
    TemporaryStore store;
    FakeAgent agent;
    const std::filesystem::path picture = store.Directory() / "page.png";

    EXPECT_EQ(MakeConfigurationUi().render(agent, picture.string()), 0);
    EXPECT_TRUE(std::filesystem::exists(picture));
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the render's own application is gone";
}

// The second round shows that an application can be made again after the first scope has destroyed
// its own. The cast checks that it is a QApplication, able to hold widgets, and not a bare
// QCoreApplication.
TEST(QtApplicationTest, AnApplicationIsMadeForTheScopeWhenTheHostHasNone)
{
    Offscreen();
    for (int round = 0; round < 2; ++round) {
        {
            const ApplicationScope scope(WindowNeed::Visible);
            EXPECT_TRUE(scope.Ready());
            EXPECT_TRUE(scope.Owned());
            EXPECT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
        }
        EXPECT_EQ(QCoreApplication::instance(), nullptr) << "round " << round;
    }
}

// The inner block ends the scope before the last check, which would fail if the scope had
// destroyed or replaced an application it does not own.
TEST(QtApplicationTest, TheHostsApplicationIsUsedAndLeftRunning)
{
    Offscreen();
    HostApplication host;
    QApplication application(host.argc, host.argv);
    {
        const ApplicationScope scope(WindowNeed::Visible);
        EXPECT_TRUE(scope.Ready());
        EXPECT_FALSE(scope.Owned());
    }
    EXPECT_EQ(QCoreApplication::instance(), &application);
}

// The variables are removed after the application has started on the offscreen platform. Readiness
// must then follow from the running application and not from the environment.
TEST(QtApplicationTest, TheHostsApplicationNeedsNoDisplayVariable)
{
    Offscreen();
    HostApplication host;
    QApplication application(host.argc, host.argv);
    WithoutDisplay();
    const ApplicationScope scope(WindowNeed::Visible);
    EXPECT_TRUE(scope.Ready());
}

// A QCoreApplication cannot host widgets, and Qt allows one application object at a time, so none
// can be added beside it. RenderOnly gives the same state, which shows that the refusal does not
// depend on a need for a display.
TEST(QtApplicationTest, AHostApplicationWithoutWidgetsIsRefusedWithALogEntry)
{
    Offscreen();
    HostApplication host;
    QCoreApplication application(host.argc, host.argv);
    FakeAgent agent;
    CapturingLog log;

    EXPECT_EQ(MakeConfigurationUi().configure(agent, &log), -1);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].severity, Status_Error);
    EXPECT_EQ(ApplicationScope(WindowNeed::RenderOnly).State(),
              ApplicationState::HostWithoutWidgets);
}

TEST(QtApplicationTest, AThreadOtherThanTheHostsUserInterfaceIsRefused)
{
    Offscreen();
    HostApplication host;
    QApplication application(host.argc, host.argv);
    // Starts as Ready so that the test passes only if the thread really wrote its result. The join
    // makes that write visible here.
    ApplicationState state = ApplicationState::Ready;
    std::thread other([&state] { state = ApplicationScope(WindowNeed::Visible).State(); });
    other.join();
    EXPECT_EQ(state, ApplicationState::NotHostUiThread);
}

// Each case starts from cleared variables, so one variable alone decides the answer. The last case
// sets DISPLAY to an empty string, which must count as no display.
TEST(QtApplicationTest, DisplayConfiguredLooksAtTheThreeVariables)
{
    struct Case {
        const char* variable;
        const char* value;
        bool configured;
    };
    for (const Case& c : {Case{"DISPLAY", ":0", true}, Case{"WAYLAND_DISPLAY", "wayland-0", true},
                          Case{"QT_QPA_PLATFORM", "offscreen", true},
                          Case{"DISPLAY", "", false}}) {
        WithoutDisplay();
        setenv(c.variable, c.value, 1);
        EXPECT_EQ(DisplayConfigured(), c.configured) << c.variable << "=" << c.value;
    }
}

}  // namespace
}  // namespace mailagent::test
