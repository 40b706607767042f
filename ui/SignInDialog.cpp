#include "SignInDialog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "FieldText.h"
#include "MailTransportAgentInterface.h"
#include "MessageBoxes.h"
#include "SignInInterface.h"

namespace mailagent {
namespace {

// Wide enough for a device login address with its code on one line.
constexpr int kTextChars = 70;
constexpr int kTextLines = 8;

// Hands each line to the dialog on its own thread.
class DialogPrompt final : public ISignInPrompt {
public:
    explicit DialogPrompt(QPointer<SignInDialog> dialog, std::function<void(const QString&)> tell)
        : dialog_(std::move(dialog)), tell_(std::move(tell))
    {
    }
    void Line(const std::string& text) override
    {
        const QString line = ToFieldText(text);
        QMetaObject::invokeMethod(dialog_.data(), [tell = tell_, line] { tell(line); }, Qt::QueuedConnection);
    }

private:
    QPointer<SignInDialog> dialog_;
    std::function<void(const QString&)> tell_;
};

}  // namespace

SignInDialog::SignInDialog(QWidget* parent, ISignIn& signIn) : QDialog(parent), m_signIn(signIn)
{
    setObjectName(QStringLiteral("SignIn"));
    setWindowTitle(tr("Sign in"));
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("1"));
    m_text->setReadOnly(true);
    m_text->setMinimumSize(fontMetrics().averageCharWidth() * kTextChars,
                           fontMetrics().lineSpacing() * kTextLines);
    m_button = new QPushButton(tr("Cancel"), this);
    m_button->setObjectName(QStringLiteral("2"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text, 1);
    layout->addWidget(m_button, 0, Qt::AlignRight);
    connect(m_button, &QPushButton::clicked, this, [this] { reject(); });

    QPointer<SignInDialog> self(this);
    m_flow = std::thread([this, self] {
        DialogPrompt prompt(self, [this](const QString& line) { Tell(line); });
        std::string problem;
        const bool signedIn = m_signIn.SignIn(kSignInAuto, prompt, problem) == 0;
        const QString text = ToFieldText(problem);
        QMetaObject::invokeMethod(self.data(), [this, signedIn, text] { Finished(signedIn, text); },
                                  Qt::QueuedConnection);
    });
}

SignInDialog::~SignInDialog()
{
    m_signIn.CancelSignIn();
    if (m_flow.joinable())
        m_flow.join();
}

void SignInDialog::Tell(const QString& line)
{
    m_text->appendPlainText(line);
}

void SignInDialog::Finished(bool signedIn, const QString& problem)
{
    m_running = false;
    m_signedIn = signedIn;
    m_text->appendPlainText(signedIn ? tr("Signed in.") : tr("Not signed in: %1.").arg(problem));
    m_button->setText(tr("Close"));
}

void SignInDialog::reject()
{
    // The flow ends at its next look at the stop request; the dialog waits
    // for it in its destructor.
    if (m_running)
        m_signIn.CancelSignIn();
    QDialog::reject();
}

void SignInFromPage(QWidget* page, IMailTransportAgent& agent)
{
    auto* signIn = static_cast<ISignIn*>(agent.QueryService(kSignInService));
    if (signIn == nullptr) {
        ShowMessageBox(page, MessageBoxKind::Error, QCoreApplication::translate("SignIn", "The agent cannot sign in."));
        return;
    }
    {
        SignInDialog dialog(page, *signIn);
        dialog.exec();
    }
    signIn->Release();
}

}  // namespace mailagent
