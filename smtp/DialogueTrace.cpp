#include "DialogueTrace.h"

#include "SmtpReply.h"

namespace mailagent {

std::string MaskedLine(Stage stage, std::string_view line)
{
    if (stage == Stage::AuthUser || stage == Stage::AuthPassword) {
        return std::string(kMaskedCredential);
    }
    // The answer to a token refusal's challenge ("" or "AQ==") is no secret.
    if (stage == Stage::AuthToken && !line.starts_with("auth ")) {
        return std::string(line);
    }
    if (stage == Stage::AuthPlain || stage == Stage::AuthToken) {
        // "auth PLAIN <blob>": the mechanism is no secret, the blob is.
        const std::size_t command = line.find(' ');
        const std::size_t blob =
            command == std::string_view::npos ? command : line.find(' ', command + 1);
        return std::string(line.substr(0, blob == std::string_view::npos ? line.size() : blob)) +
               " " + std::string(kMaskedCredential);
    }
    return std::string(line);
}

void TraceLines(DialogueTrace& trace, TraceLine kind, Stage stage, std::string_view bytes)
{
    while (!bytes.empty()) {
        // Without a further LF, `end` is npos: the rest becomes the last line and the view is
        // emptied, ending the loop.
        const std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Client lines carry the user's addresses: printable too.
        trace.Line(kind, Printable(kind == TraceLine::Sent ? MaskedLine(stage, line) : std::string(line)));
    }
}

}  // namespace mailagent
