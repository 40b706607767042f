/*
 * Finds the first message value that holds a control byte and names it as the user wrote it, by
 * command-line option or by batch key.
 */
#include "HeaderValues.h"

#include <algorithm>
#include <string>
#include <vector>

namespace mailagent::host {

namespace {

bool HasControlByte(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed: without the cast, UTF-8 bytes such as 0xC3 would be negative
        // and count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool AnyHasControlByte(const std::vector<std::string>& texts)
{
    return std::any_of(texts.begin(), texts.end(), [](const std::string& text) { return HasControlByte(text); });
}

}  // namespace

// Fields are tested in the order of the enum, so with bad bytes in both `cc` and the subject only
// Cc is reported.
std::optional<HeaderValue> ValueWithControlByte(const QueuedMessage& message)
{
    if (HasControlByte(message.to)) {
        return HeaderValue::To;
    }
    if (HasControlByte(message.sender)) {
        return HeaderValue::From;
    }
    if (AnyHasControlByte(message.cc)) {
        return HeaderValue::Cc;
    }
    if (AnyHasControlByte(message.bcc)) {
        return HeaderValue::Bcc;
    }
    if (HasControlByte(message.subject)) {
        return HeaderValue::Subject;
    }
    if (AnyHasControlByte(message.attachments)) {
        return HeaderValue::Attachment;
    }
    return std::nullopt;
}

std::string_view OptionName(HeaderValue value)
{
    switch (value) {
    case HeaderValue::To:
        return "--to";
    case HeaderValue::From:
        return "--from";
    case HeaderValue::Cc:
        return "--cc";
    case HeaderValue::Bcc:
        return "--bcc";
    case HeaderValue::Subject:
        return "--subject";
    case HeaderValue::Attachment:
        break;
    }
    return "--attach";
}

std::string_view BatchKey(HeaderValue value)
{
    // Cuts the two dashes off the option name, "--cc" giving "cc"; attachments differ because
    // their option is "--attach".
    return value == HeaderValue::Attachment ? std::string_view("attachments") : OptionName(value).substr(2);
}

}  // namespace mailagent::host
