// What the notice-mark reader and the DSN parameter writer promise for any
// bytes: shared by the fuzz target and the replay of its corpus under ctest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "DsnRequest.h"
#include "NoticePolicy.h"

namespace mailagent::fuzzing {

// xtext read back (RFC 3461 4); none for a text that is not xtext.
inline std::optional<std::string> XTextDecoded(std::string_view text)
{
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '+') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex(text[i + 1]);
            const int low = hex(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            plain += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (byte >= 33 && byte <= 126 && byte != '=') {
            plain += text[i];
        } else {
            return std::nullopt;
        }
    }
    return plain;
}

// Every byte can go inside an SMTP command line: printable ASCII or space.
inline bool FitsACommandLine(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e)
            return false;
    }
    return true;
}

// Empty when every promise holds; else the one broken.
inline std::string CheckNoticeMarksAndDsnText(std::string_view bytes)
{
    const bool marked = HeaderMarksANotice(bytes);
    // The header ends at the first empty line: nothing after it counts.
    if (HeaderMarksANotice(std::string(bytes) + "\r\n\r\nAuto-Submitted: auto-replied\r\n") != marked)
        return "a field after the header changed the verdict";
    const std::string encoded = XText(bytes);
    if (XTextDecoded(encoded) != std::string(bytes))
        return "xtext does not read back: " + encoded;
    DsnRequest request;
    request.notifyFailure = true;
    request.envelopeId = std::string(bytes);
    for (const std::string& parameters : {DsnMailParameters(request), DsnRecipientParameters(request, bytes)})
        if (!FitsACommandLine(parameters))
            return "a parameter that could end or break the command: " + parameters;
    return {};
}

}  // namespace mailagent::fuzzing
