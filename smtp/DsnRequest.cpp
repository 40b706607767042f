#include "DsnRequest.h"

#include <algorithm>

namespace mailagent {

namespace {

// RFC 3461 4: xtext's plain characters.
constexpr unsigned char kFirstPlain = 33;
constexpr unsigned char kLastPlain = 126;
// RFC 3461 4.2: ORCPT's whole parameter value.
constexpr std::size_t kMaxOriginalRecipient = 500;
constexpr std::string_view kOriginalRecipientType = "rfc822;";

bool IsPlain(unsigned char byte)
{
    return byte >= kFirstPlain && byte <= kLastPlain && byte != '+' && byte != '=';
}

std::string NotifyValue(const DsnRequest& request)
{
    if (request.notifyNever)
        return "NEVER";
    std::string value;
    const auto add = [&value](bool asked, std::string_view word) {
        if (!asked)
            return;
        if (!value.empty())
            value += ',';
        value += word;
    };
    add(request.notifySuccess, "SUCCESS");
    add(request.notifyFailure, "FAILURE");
    add(request.notifyDelay, "DELAY");
    return value;
}

bool IsAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string XText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsPlain(byte)) {
            encoded += c;
        } else {
            encoded += '+';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string DsnMailParameters(const DsnRequest& request)
{
    std::string parameters;
    if (request.ret == DsnRequest::Return::Full)
        parameters += " RET=FULL";
    else if (request.ret == DsnRequest::Return::Headers)
        parameters += " RET=HDRS";
    if (!request.envelopeId.empty())
        parameters += " ENVID=" + XText(request.envelopeId);
    return parameters;
}

std::string DsnRecipientParameters(const DsnRequest& request, std::string_view address)
{
    std::string parameters;
    if (const std::string notify = NotifyValue(request); !notify.empty())
        parameters += " NOTIFY=" + notify;
    if (!IsAscii(address) || address.empty())
        return parameters;
    const std::string original = std::string(kOriginalRecipientType) + XText(address);
    if (original.size() <= kMaxOriginalRecipient)
        parameters += " ORCPT=" + original;
    return parameters;
}

}  // namespace mailagent
