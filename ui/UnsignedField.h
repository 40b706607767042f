// The number fields of the configuration page: digits only, an unsigned
// value within a range, as the data exchange reads them.
#pragma once

#include <cstdint>
#include <optional>

#include <QString>

class QLineEdit;

namespace mailagent {

struct UnsignedRange {
    std::uint32_t lowest;
    std::uint32_t highest;
};

// Lets only digits be typed or pasted into `field`; text set by the program
// is shown as it is, so a stored number out of range still shows.
void RestrictToDigits(QLineEdit& field);

// The value of `text` when it is decimal digits only (no sign, no blank, at
// least one digit) and within `range`; nothing otherwise, also on overflow.
std::optional<std::uint32_t> ParseUnsigned(const QString& text, UnsignedRange range);

// The message shown when a field's text fails ParseUnsigned; names the range.
QString RangeMessage(UnsignedRange range);

}  // namespace mailagent
