// Settings are 8-bit byte strings; text fields hold Unicode. Bytes are shown
// as UTF-8, and a field the user left alone gives back the very bytes it was
// filled with, so a stored value that is not valid UTF-8 survives an OK.
#pragma once

#include <string>

#include <QString>

namespace mailagent {

QString ToFieldText(const std::string& bytes);

// `shown` is the field's text now, `previous` the bytes the field was filled
// with: those bytes when the text still reads the same, else the text as
// UTF-8.
std::string FromFieldText(const QString& shown, const std::string& previous);

}  // namespace mailagent
