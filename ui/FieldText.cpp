/*
 * Converts setting bytes to field text and back.
 */
#include "FieldText.h"

namespace mailagent {

QString ToFieldText(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string FromFieldText(const QString& shown, const std::string& previous)
{
    // Invalid UTF-8 decodes to replacement characters, so encoding unchanged text again would
    // alter the stored bytes.
    if (shown == ToFieldText(previous)) {
        return previous;
    }
    const QByteArray utf8 = shown.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

}  // namespace mailagent
