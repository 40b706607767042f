// The dialog behind "Sign in...": runs the agent's OAuth 2.0 sign-in on a
// thread of its own and shows what the user must do (the address, the
// code) as the flow tells it. Cancel ends the flow; Close appears once it
// has ended, with its outcome.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QDialog>
#include <QTimer>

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
    // What the flow's thread hands over; the dialog's thread takes it.
    struct Handover {
        std::vector<std::string> lines;
        bool ended = false;
        bool signedIn = false;
        std::string problem;
    };

    void Flow();
    // On the dialog's thread: shows what the flow handed over.
    void TakeOver();
    void reject() override;

    ISignIn& m_signIn;
    QPlainTextEdit* m_text = nullptr;
    QPushButton* m_button = nullptr;
    QTimer m_poll;
    bool m_running = true;
    bool m_signedIn = false;
    std::mutex m_mutex;
    Handover m_handover;
    std::thread m_flow;
};

// Opens the dialog modally with the agent's sign-in service; a box says so
// when the agent has none.
void SignInFromPage(QWidget* page, IMailTransportAgent& agent);

}  // namespace mailagent
