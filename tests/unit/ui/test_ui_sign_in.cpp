// "Sign in...": the dialog shows the flow's lines as they come from its
// thread, its outcome at the end, and Cancel ends a flow that still waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include "SignInDialog.h"
#include "SignInInterface.h"

namespace mailagent::test {
namespace {

using namespace std::chrono_literals;

// Tells a code, then waits to be approved or cancelled.
class FakeSignIn final : public ISignIn {
public:
    HostObject* QueryService(std::int32_t) override { return nullptr; }
    std::int32_t Release() override { return 0; }
    std::int32_t SignIn(std::int32_t, ISignInPrompt& prompt, std::string& problem) override
    {
        prompt.Line("To sign in, open https://example.test/device and enter the code ABCD-EFGH");
        std::unique_lock lock(mutex);
        woken.wait_for(lock, 10s, [this] { return approved || cancelled; });
        if (!approved)
            problem = "the sign-in was cancelled";
        return approved ? 0 : -1;
    }
    std::int32_t SignOut() override { return 0; }
    std::int32_t State(bool, SignInState&) override { return 0; }
    std::int32_t CancelSignIn() override
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        woken.notify_all();
        return 0;
    }
    void Approve()
    {
        std::lock_guard lock(mutex);
        approved = true;
        woken.notify_all();
    }

    std::mutex mutex;
    std::condition_variable woken;
    bool approved = false;
    bool cancelled = false;
};

// Runs the event loop until `done` or the limit.
template <typename Done>
bool ProcessUntil(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(SignInDialogTest, ShowsTheCodeThenTheOutcome)
{
    FakeSignIn signIn;
    SignInDialog dialog(nullptr, signIn);
    dialog.show();
    auto* text = dialog.findChild<QPlainTextEdit*>(QStringLiteral("1"));
    auto* button = dialog.findChild<QPushButton*>(QStringLiteral("2"));
    ASSERT_NE(text, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(ProcessUntil([&] { return text->toPlainText().contains(QStringLiteral("ABCD-EFGH")); }));
    EXPECT_EQ(button->text(), QStringLiteral("Cancel"));
    signIn.Approve();
    EXPECT_TRUE(ProcessUntil([&] { return text->toPlainText().contains(QStringLiteral("Signed in.")); }));
    EXPECT_EQ(button->text(), QStringLiteral("Close"));
    EXPECT_TRUE(dialog.SignedIn());
    EXPECT_FALSE(signIn.cancelled);
}

TEST(SignInDialogTest, CancelEndsTheFlowThatStillWaits)
{
    FakeSignIn signIn;
    {
        SignInDialog dialog(nullptr, signIn);
        dialog.show();
        auto* text = dialog.findChild<QPlainTextEdit*>(QStringLiteral("1"));
        ASSERT_TRUE(ProcessUntil([&] { return text->toPlainText().contains(QStringLiteral("ABCD-EFGH")); }));
        dialog.findChild<QPushButton*>(QStringLiteral("2"))->click();
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_FALSE(dialog.SignedIn());
    }
    // The dialog waited for the flow's thread to end before it went.
    EXPECT_TRUE(signIn.cancelled);
}

}  // namespace
}  // namespace mailagent::test
