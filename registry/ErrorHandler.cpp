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
    char stamp[kTimeStampSize] = "0000-00-00 00:00:00";
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

// A server's text may carry line breaks; escaped, it cannot forge a second
// entry and every entry stays one line.
void AppendOneLine(std::string& line, std::string_view text)
{
    for (const char c : text) {
        if (c == '\r')
            line += "\\r";
        else if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
}

std::string Expand(const char* format, std::va_list args)
{
    std::va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return format;
    std::string text(static_cast<std::size_t>(length), '\0');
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
    AppendOneLine(line, text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), sink_);
    std::fflush(sink_);
}
