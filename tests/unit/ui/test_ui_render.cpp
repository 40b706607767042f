// The picture of the sheet for the documentation, drawn offscreen through
// the render hook from the stored settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QImage>

#include "ConfigurationSheet.h"
#include "UiTestSupport.h"

namespace mailagent::test {
namespace {

// Large enough for every label of the page at any usual font size.
constexpr int kLeastWidth = 300;
constexpr int kLeastHeight = 300;

class RenderTest : public ::testing::Test {
protected:
    // Returns 0 once the picture is written and -1 on failure. No modal window is involved, so
    // these tests need no ModalDriver.
    std::int32_t Render(const std::filesystem::path& path)
    {
        return MakeConfigurationUi().render(agent, path.string());
    }

    TemporaryStore store;
    FakeAgent agent;
    MessageBoxRecorder boxes;
};

TEST_F(RenderTest, DrawsTheSheetWithTheStoredSettings)
{
    store.WriteBool("Use Send Mailer", true);
    store.WriteString("Server Name", "smtp.example.org");
    store.WriteInt("Server Port", 587);
    store.WriteInt("Authentication Type", 1);
    store.WriteString("User Name", "mailagent");
    store.WritePassword("Password", "secret");
    store.WriteString("Send Mail From", "Mailagent <mailagent@example.org>");

    const std::filesystem::path picture = MAILAGENT_UI_PICTURE;
    // The hook does not create folders itself, as the missing-folder test below shows, so the
    // parent must exist first. An existing folder is no error here.
    std::filesystem::create_directories(picture.parent_path());
    ASSERT_EQ(Render(picture), 0);

    QImage image;
    // Loading the file back proves that it holds a readable picture, which a result of 0 alone
    // would not.
    ASSERT_TRUE(image.load(QString::fromStdString(picture.string()), "PNG"));
    EXPECT_GE(image.width(), kLeastWidth);
    EXPECT_GE(image.height(), kLeastHeight);
    EXPECT_EQ(agent.initCalls, 0);
}

TEST_F(RenderTest, AStoredNumberOutOfRangeShowsNoBox)
{
    // Above the port limit of 65535. On the sheet a number like this is refused with a box, but a
    // render has nobody to answer one, so it must finish quietly.
    store.WriteInt("Server Port", 70000);
    EXPECT_EQ(Render(store.Directory() / "page.png"), 0);
    EXPECT_TRUE(boxes.boxes.empty());

    // The render put our recorder back in place.
    ShowMessageBox(nullptr, MessageBoxKind::Information, "after");
    EXPECT_EQ(boxes.boxes.size(), 1u);
}

TEST_F(RenderTest, AFileThatCannotBeWrittenFails)
{
    // The store opens normally here, so the missing folder is what makes the call fail.
    EXPECT_EQ(Render(store.Directory() / "missing-folder" / "page.png"), -1);
}

TEST_F(RenderTest, AStoreThatCannotBeOpenedFails)
{
    const std::filesystem::path blocker = store.Directory() / "blocked";
    std::ofstream(blocker) << "not a directory";
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    // The target folder exists, since the blocking file was just written there. The failure
    // therefore comes from the store, and no picture drawn from defaults may be left behind.
    EXPECT_EQ(Render(store.Directory() / "page.png"), -1);
    EXPECT_FALSE(std::filesystem::exists(store.Directory() / "page.png"));
}

}  // namespace
}  // namespace mailagent::test
