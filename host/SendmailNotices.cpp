#include "SendmailNotices.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace mailagent::host {

namespace {

constexpr const char* kNotifyUsage = "-N takes never, or a comma list of success, failure and delay";
constexpr unsigned char kFirstEnvelopeIdByte = '!';
constexpr unsigned char kLastEnvelopeIdByte = '~';

std::string Lowered(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

NoticeRequest SendmailNoticeRequest()
{
    NoticeRequest request;
    request.always = true;
    return request;
}

bool TakeNotifyOption(const std::string& value, NoticeRequest& request, std::string& error)
{
    NoticeRequest taken = request;
    taken.notifyNever = taken.notifySuccess = taken.notifyFailure = taken.notifyDelay = false;
    std::size_t words = 0;
    for (std::size_t start = 0; start <= value.size(); ++words) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        const std::string word = Lowered(std::string_view(value).substr(start, comma - start));
        start = comma + 1;
        if (word == "never") {
            taken.notifyNever = true;
        } else if (word == "success") {
            taken.notifySuccess = true;
        } else if (word == "failure") {
            taken.notifyFailure = true;
        } else if (word == "delay") {
            taken.notifyDelay = true;
        } else {
            error = kNotifyUsage;
            return false;
        }
    }
    if (taken.notifyNever && words > 1) {
        error = "-N never goes alone, without success, failure or delay";
        return false;
    }
    request = taken;
    return true;
}

bool TakeReturnOption(const std::string& value, NoticeRequest& request, std::string& error)
{
    const std::string word = Lowered(value);
    if (word == "full") {
        request.ret = NoticeReturn::Full;
    } else if (word == "hdrs") {
        request.ret = NoticeReturn::Headers;
    } else {
        error = "-R takes full or hdrs";
        return false;
    }
    return true;
}

bool TakeEnvelopeIdOption(const std::string& value, NoticeRequest& request, std::string& error)
{
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= kFirstEnvelopeIdByte && byte <= kLastEnvelopeIdByte;
    });
    if (value.empty() || value.size() > kMaxEnvelopeIdOctets || !printable) {
        error = "-V takes an envelope id of 1 to " + std::to_string(kMaxEnvelopeIdOctets) +
                " printable ASCII characters without spaces";
        return false;
    }
    request.envelopeId = value;
    return true;
}

}  // namespace mailagent::host
