/*
 * Guards number fields twice: a validator limits typing, and ParseUnsigned checks the finished
 * text.
 */
#include "UnsignedField.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace mailagent {
namespace {

bool AllDigits(const QString& text)
{
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

}  // namespace

void RestrictToDigits(QLineEdit& field)
{
    // The star also accepts empty text, so a field can be cleared while editing; ParseUnsigned
    // refuses it later.
    static const QRegularExpression digits(QStringLiteral("[0-9]*"));
    field.setValidator(new QRegularExpressionValidator(digits, &field));
}

std::optional<std::uint32_t> ParseUnsigned(const QString& text, UnsignedRange range)
{
    if (text.isEmpty() || !AllDigits(text)) {
        return std::nullopt;
    }
    bool ok = false;
    // Parsing in 64 bits keeps 4294967296 from wrapping to 0; the range check then refuses it,
    // since highest has 32 bits, and the cast below loses nothing.
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || value < range.lowest || value > range.highest) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

QString RangeMessage(UnsignedRange range)
{
    return QCoreApplication::translate("UnsignedField", "Please enter a whole number from %1 to %2.")
        .arg(range.lowest)
        .arg(range.highest);
}

}  // namespace mailagent
