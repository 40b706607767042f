// An observer of one SMTP dialogue, for a user who wants to see it. The
// channel masks credentials and makes server text printable before any
// line reaches it, so an observer cannot leak what the outcome never holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "SmtpStage.h"

namespace mailagent {

enum class TraceLine : std::uint8_t {
    Sent,      // a client line, without its CR LF
    Received,  // a server line, printable, without its CR LF
    Note,      // what happened between lines: the message's size, TLS, a break
};

class DialogueTrace {
public:
    virtual void Line(TraceLine kind, std::string_view text) = 0;

protected:
    ~DialogueTrace() = default;
};

// Stands for a credential in a traced line.
inline constexpr std::string_view kMaskedCredential = "********";

// `line` (a client line) as it may be shown: the whole line for the stages
// that send only a credential, everything after the mechanism for AUTH PLAIN.
std::string MaskedLine(Stage stage, std::string_view line);

// Each CR LF ended line of `bytes` (a last one without, too) to `trace`;
// client lines masked for `stage`.
void TraceLines(DialogueTrace& trace, TraceLine kind, Stage stage, std::string_view bytes);

}  // namespace mailagent
