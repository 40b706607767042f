/*
 * Runs a blocking sign-in on a second thread while the dialog stays responsive. The flow's thread
 * puts lines and the outcome into m_handover under m_mutex, and a timer on the dialog's thread
 * takes them out and shows them, so widgets are touched by the dialog's thread alone. Closing
 * early asks the flow to stop, and the destructor waits until it has.
 */
#include "SignInDialog.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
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
// How often the dialog looks for what the flow told; a person reads slower.
constexpr int kPollMs = 100;

// Hands each line over under the dialog's lock.
class HandoverPrompt final : public ISignInPrompt {
public:
    HandoverPrompt(std::mutex& mutex, std::vector<std::string>& lines) : mutex_(mutex), lines_(lines) {}
    void Line(const std::string& text) override
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
    }

private:
    std::mutex& mutex_;
    std::vector<std::string>& lines_;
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
    connect(&m_poll, &QTimer::timeout, this, [this] { TakeOver(); });
    m_poll.start(kPollMs);
    // Started last, when the widgets and the timer are in place; the flow may hand over its first
    // line at once.
    m_flow = std::thread([this] { Flow(); });
}

SignInDialog::~SignInDialog()
{
    // Cancel comes before join, or the join would last as long as the sign-in does. The join is
    // needed because the flow uses this object's members, and destroying a joinable std::thread
    // ends the process.
    m_signIn.CancelSignIn();
    if (m_flow.joinable())
        m_flow.join();
}

void SignInDialog::Flow()
{
    HandoverPrompt prompt(m_mutex, m_handover.lines);
    std::string problem;
    // Called without the lock: the prompt locks the same mutex for each line, and std::mutex is
    // not recursive.
    const bool signedIn = m_signIn.SignIn(kSignInAuto, prompt, problem) == 0;
    std::lock_guard lock(m_mutex);
    // Set in one locked step with the result, so whoever sees ended also sees the matching
    // outcome.
    m_handover.ended = true;
    m_handover.signedIn = signedIn;
    m_handover.problem = std::move(problem);
}

void SignInDialog::TakeOver()
{
    Handover taken;
    {
        std::lock_guard lock(m_mutex);
        // The swap empties the shared list, so no line is shown twice. The lock is dropped before
        // the widgets are updated and does not hold up the flow meanwhile.
        taken.lines.swap(m_handover.lines);
        taken.ended = m_handover.ended;
        taken.signedIn = m_handover.signedIn;
        taken.problem = m_handover.problem;
    }
    for (const std::string& line : taken.lines)
        m_text->appendPlainText(ToFieldText(line));
    if (!taken.ended || !m_running)
        return;
    // From here on reject() only closes, without a cancel request.
    m_running = false;
    m_signedIn = taken.signedIn;
    m_poll.stop();
    m_text->appendPlainText(taken.signedIn ? tr("Signed in.")
                                           : tr("Not signed in: %1.").arg(ToFieldText(taken.problem)));
    m_button->setText(tr("Close"));
}

void SignInDialog::reject()
{
    // The flow ends at its next look at the stop request; the destructor
    // waits for it.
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
        // The inner scope destroys the dialog, and so joins the flow, before the service is
        // released below.
        SignInDialog dialog(page, *signIn);
        dialog.exec();
    }
    signIn->Release();
}

}  // namespace mailagent
