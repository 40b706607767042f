// Every message box of the dialogs goes through ShowMessageBox, so that tests
// can put a recorder in place of the real box and nothing is left open.
#pragma once

#include <functional>

#include <QString>

class QWidget;

namespace mailagent {

enum class MessageBoxKind { Information, Warning, Error };

using MessageBoxFunction =
    std::function<void(QWidget* parent, MessageBoxKind kind, const QString& text)>;

// Shows a modal box with the icon of `kind`, `text`, an OK button and the
// application's default title, and returns when it is closed. Call on the
// thread that runs the dialogs.
void ShowMessageBox(QWidget* parent, MessageBoxKind kind, const QString& text);

// Puts `replacement` in place of the real box (an empty function restores
// it) and returns the one that was in place. Not thread-safe: the dialogs'
// thread only.
MessageBoxFunction ReplaceMessageBoxFunction(MessageBoxFunction replacement);

}  // namespace mailagent
