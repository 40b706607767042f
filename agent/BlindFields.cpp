#include "BlindFields.h"

#include <algorithm>
#include <cctype>

namespace mailagent {

namespace {

constexpr std::string_view kBlindNames[] = {"Bcc", "Resent-Bcc"};

// One header line: its content and its whole text with the line end (CR LF,
// LF or a bare CR).
struct HeaderLine {
    std::string_view content;
    std::string_view whole;
};

class HeaderLines {
public:
    explicit HeaderLines(std::string_view text) : rest_(text) {}

    // False at the end of the header: its empty line, or the end of the text.
    bool Next(HeaderLine& line)
    {
        if (rest_.empty())
            return false;
        const std::size_t end = rest_.find_first_of("\r\n");
        std::size_t after = end == std::string_view::npos ? rest_.size() : end + 1;
        if (end != std::string_view::npos && rest_.compare(end, 2, "\r\n") == 0)
            ++after;
        line = {rest_.substr(0, end), rest_.substr(0, after)};
        if (line.content.empty())
            return false;
        rest_.remove_prefix(after);
        return true;
    }

    std::string_view Rest() const { return rest_; }

private:
    std::string_view rest_;
};

bool IsContinuation(std::string_view content)
{
    return content.front() == ' ' || content.front() == '\t';
}

bool IsBlind(std::string_view content)
{
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view name = content.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return std::any_of(std::begin(kBlindNames), std::end(kBlindNames), [&](std::string_view blind) {
        return blind.size() == name.size() &&
               std::equal(blind.begin(), blind.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

}  // namespace

bool HasBlindField(std::string_view text)
{
    HeaderLines lines(text);
    HeaderLine line;
    while (lines.Next(line))
        if (!IsContinuation(line.content) && IsBlind(line.content))
            return true;
    return false;
}

std::string WithoutBlindFields(std::string_view text)
{
    std::string kept;
    kept.reserve(text.size());
    HeaderLines lines(text);
    HeaderLine line;
    bool skipping = false;
    while (lines.Next(line)) {
        if (!IsContinuation(line.content))
            skipping = IsBlind(line.content);
        if (!skipping)
            kept.append(line.whole);
    }
    kept.append(lines.Rest());
    return kept;
}

}  // namespace mailagent
