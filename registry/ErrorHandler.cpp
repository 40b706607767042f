/*
 * Turns printf-style log calls into single dated lines on a stdio stream. Print_Out expands the
 * format first, then takes the mutex and hands the text to Emit, so an override of Emit also runs
 * one call at a time. The Emit here joins time stamp, severity word and message, and drops the
 * message when there is no sink. PrintableLogText keeps one message on one line by escaping line
 * ends, control characters and bytes that are not valid UTF-8.
 */
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "Registry.h"

namespace {

// "YYYY-MM-DD HH:MM:SS" and its terminating NUL.
constexpr std::size_t kTimeStampSize = 20;

std::string LocalTimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // This text stays when localtime_r cannot convert the time.
    char stamp[kTimeStampSize] = "0000-00-00 00:00:00";
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

// RFC 3629: the length of the valid UTF-8 sequence at the start of `text`,
// or 0 (overlong forms, surrogates and code points beyond U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Read without a size check, so `text` must hold at least one byte; the loop condition in
    // PrintableLogText sees to that.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 80 would be an overlong form, so the second byte starts at A0 after E0; ED A0 80
        // would be the surrogate U+D800, so it ends at 9F after ED.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        // F4 90 80 80 would be U+110000, one past the last code point.
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off at the end of the text is refused without
    // reading past it.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

void AppendHex(std::string& line, unsigned char byte)
{
    constexpr char kDigits[] = "0123456789abcdef";
    line += "\\x";
    line += kDigits[byte >> 4];
    line += kDigits[byte & 0x0F];
}

bool IsC0OrDelete(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// U+0080 to U+009F, which some terminals obey as controls (CSI, OSC, ...).
bool IsC1Control(std::string_view sequence)
{
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

}  // namespace

std::string PrintableLogText(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (byte == '\r')
                line += "\\r";
            else if (byte == '\n')
                line += "\\n";
            else if (byte == '\t')
                line += "\\t";
            else if (IsC0OrDelete(byte))
                AppendHex(line, byte);
            else
                line += static_cast<char>(byte);
            ++at;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(text.substr(at));
        // An invalid byte is taken alone and decoding resumes at the next one: C3 41 gives
        // "\xc3A".
        const std::string_view piece = text.substr(at, length == 0 ? 1 : length);
        if (length == 0 || IsC1Control(piece)) {
            for (const char c : piece)
                AppendHex(line, static_cast<unsigned char>(c));
        } else {
            line += piece;
        }
        at += piece.size();
    }
    return line;
}

namespace {

std::string Expand(const char* format, std::va_list args)
{
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and `args` is
    // left for the second pass.
    std::va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return format;
    std::string text(static_cast<std::size_t>(length), '\0');
    // The extra byte is the terminating NUL, which lands on the string's own terminator.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

const char* SeverityWord(Enum_Status status)
{
    switch (status) {
    case Status_Info:
        return "info";
    case Status_Warning:
        return "warning";
    case Status_Error:
        return "error";
    case Status_Fatal:
        return "fatal";
    }
    return "unknown";
}

Error_Handler::Error_Handler(std::FILE* sink) : sink_(sink) {}

Error_Handler::~Error_Handler() = default;

void Error_Handler::Print_Out(Enum_Status status, const char* format, ...)
{
    if (format == nullptr)
        return;
    std::va_list args;
    va_start(args, format);
    const std::string text = Expand(format, args);
    va_end(args);

    const std::lock_guard lock(mutex_);
    Emit(status, text);
}

void Error_Handler::Emit(Enum_Status status, std::string_view text)
{
    if (sink_ == nullptr)
        return;
    std::string line = LocalTimeStamp();
    line += ' ';
    line += SeverityWord(status);
    line += ' ';
    line += PrintableLogText(text);
    line += '\n';
    // The line goes out in one call and is flushed, so it does not wait in the stream's buffer.
    std::fwrite(line.data(), 1, line.size(), sink_);
    std::fflush(sink_);
}
