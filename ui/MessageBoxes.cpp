#include "MessageBoxes.h"

#include <QMessageBox>

namespace mailagent {
namespace {

QMessageBox::Icon IconOf(MessageBoxKind kind)
{
    switch (kind) {
    case MessageBoxKind::Information:
        return QMessageBox::Information;
    case MessageBoxKind::Warning:
        return QMessageBox::Warning;
    case MessageBoxKind::Error:
        return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

void ShowRealMessageBox(QWidget* parent, MessageBoxKind kind, const QString& text)
{
    // An empty title makes Qt use the application's display name.
    QMessageBox box(IconOf(kind), QString(), text, QMessageBox::Ok, parent);
    // Texts may carry a mail server's answer; markup in it must not render.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

MessageBoxFunction& CurrentFunction()
{
    static MessageBoxFunction current;
    return current;
}

}  // namespace

void ShowMessageBox(QWidget* parent, MessageBoxKind kind, const QString& text)
{
    // A copy, so a replacement may replace itself while it runs.
    const MessageBoxFunction replacement = CurrentFunction();
    if (replacement) {
        replacement(parent, kind, text);
        return;
    }
    ShowRealMessageBox(parent, kind, text);
}

MessageBoxFunction ReplaceMessageBoxFunction(MessageBoxFunction replacement)
{
    MessageBoxFunction previous = std::move(CurrentFunction());
    CurrentFunction() = std::move(replacement);
    return previous;
}

}  // namespace mailagent
