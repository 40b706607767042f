// The plain body's preparation for SMTP transmission: CR LF line ends,
// dot-stuffing and the folding of over-long lines. Each step takes time
// linear in the size of its input: line ends are written to a new buffer in
// one pass, with room for the breaks, and folding moves every byte once.
#pragma once

#include <cstddef>
#include <string_view>

#include "Base64.h"

namespace mailagent {

// RFC 5321 section 4.5.3.1.6: at most 998 bytes before a line's CR LF.
inline constexpr std::size_t kMaxLineBytes = 998;
// Bodies shorter than this hold no line over kMaxLineBytes and are not folded.
inline constexpr std::size_t kFoldingThreshold = kMaxLineBytes + 2;

// Whether a line that folding begins with a dot gets another one.
enum class DotStuffing : bool { Off = false, On = true };

// `raw` with CR put before every LF not already preceded by one, and a dot put
// before every line that begins with a dot (a line begins at the start and
// after every LF). Bare CRs stay as they are. The result has spare capacity
// for FoldLongLines.
Bytes NormalizeLineEnds(std::string_view raw);

// Breaks every line over kMaxLineBytes. A line ends at a CR, and the byte
// after that CR is passed over as its LF. A break (CR LF) goes before the
// line's 999th byte when that is a space, else after the last space among
// bytes 3 to 998, else after byte 998; the new line is measured afresh and,
// with DotStuffing::On, gets a second dot if it begins with one. In place.
void FoldLongLines(Bytes& text, DotStuffing dots);

// NormalizeLineEnds, then FoldLongLines with dot-stuffing when the result
// holds at least kFoldingThreshold bytes.
Bytes PrepareBodyText(std::string_view raw);

}  // namespace mailagent
