// The dialog behind "Sign in...": runs the agent's OAuth 2.0 sign-in on a
// thread of its own and shows what the user must do (the address, the
// code) as the flow tells it. Cancel ends the flow; Close appears once it
// has ended, with its outcome.
#pragma once

#include <string>
#include <thread>

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace mailagent {

class ISignIn;
class IMailTransportAgent;

class SignInDialog final : public QDialog {
    Q_OBJECT

public:
    // Starts the sign-in at once. The text is "1", the button "2".
    SignInDialog(QWidget* parent, ISignIn& signIn);
    ~SignInDialog() override;

    // Whether the flow ended signed in.
    bool SignedIn() const { return m_signedIn; }

private:
    void Tell(const QString& line);
    void Finished(bool signedIn, const QString& problem);
    void reject() override;

    ISignIn& m_signIn;
    QPlainTextEdit* m_text = nullptr;
    QPushButton* m_button = nullptr;
    bool m_running = true;
    bool m_signedIn = false;
    std::thread m_flow;
};

// Opens the dialog modally with the agent's sign-in service; a box says so
// when the agent has none.
void SignInFromPage(QWidget* page, IMailTransportAgent& agent);

}  // namespace mailagent
