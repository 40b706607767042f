#include "Capabilities.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

namespace mailagent {

namespace {

constexpr int kEhloAccepted = 250;
// "250" and the separator before a line's keyword.
constexpr std::size_t kLineHead = 4;
constexpr std::string_view kAuthKeyword = "AUTH";
// RFC 4954 4 footnote: servers of the time before it wrote "AUTH=LOGIN PLAIN".
constexpr char kOldAuthSeparator = '=';

struct KeywordName {
    Extension extension;
    std::string_view keyword;
};

constexpr std::array<KeywordName, 9> kKeywords{{
    {Extension::Size, "SIZE"},
    {Extension::Auth, kAuthKeyword},
    {Extension::Pipelining, "PIPELINING"},
    {Extension::StartTls, "STARTTLS"},
    {Extension::EightBitMime, "8BITMIME"},
    {Extension::SmtpUtf8, "SMTPUTF8"},
    {Extension::Dsn, "DSN"},
    {Extension::EnhancedStatusCodes, "ENHANCEDSTATUSCODES"},
    {Extension::Chunking, "CHUNKING"},
}};

static_assert([] {
    for (std::size_t i = 0; i < kKeywords.size(); ++i) {
        if (static_cast<std::size_t>(kKeywords[i].extension) != i) return false;
    }
    return true;
}(), "kKeywords must list the extensions in the order of the enum");

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string UpperCase(std::string_view text)
{
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::vector<std::string> Words(std::string_view text)
{
    std::vector<std::string> words;
    while (!(text = Trimmed(text)).empty()) {
        const auto end = std::find_if(text.begin(), text.end(), IsBlank);
        const auto length = static_cast<std::size_t>(end - text.begin());
        words.emplace_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return words;
}

bool IsOfferHead(std::string_view line)
{
    return line.size() > kLineHead && line.substr(0, 3) == "250" &&
           (line[3] == '-' || line[3] == ' ');
}

// "SIZE 10240000": the number, or none for anything that is not one.
std::optional<std::uint64_t> Number(std::string_view digits)
{
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

Offer ReadOffer(std::string_view line)
{
    Offer offer;
    offer.line = std::string(line);
    std::vector<std::string> words = Words(line);
    offer.keyword = UpperCase(words.front());
    words.erase(words.begin());
    const std::size_t separator = offer.keyword.find(kOldAuthSeparator);
    if (separator != std::string::npos && offer.keyword.substr(0, separator) == kAuthKeyword) {
        const std::string first = offer.keyword.substr(separator + 1);
        offer.keyword = std::string(kAuthKeyword);
        if (!first.empty()) {
            words.insert(words.begin(), first);
        }
    }
    offer.parameters = std::move(words);
    return offer;
}

}  // namespace

std::string_view KeywordOf(Extension extension)
{
    return kKeywords[static_cast<std::size_t>(extension)].keyword;
}

Capabilities Capabilities::FromEhloReply(const Reply& reply)
{
    return reply.code == kEhloAccepted ? FromEhloText(reply.text) : Capabilities();
}

Capabilities Capabilities::FromEhloText(std::string_view text)
{
    Capabilities capabilities;
    for (bool first = true; !text.empty(); first = false) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && IsBlank(line.back())) {
            line.remove_suffix(1);
        }
        if (!first && line.size() > kLineHead) {
            capabilities.lines_.emplace_back(line.substr(kLineHead));
        }
        if (!IsOfferHead(line) || Trimmed(line.substr(kLineHead)).empty()) {
            continue;
        }
        Offer offer = ReadOffer(Trimmed(line.substr(kLineHead)));
        if (offer.keyword == kAuthKeyword) {
            for (const std::string& mechanism : offer.parameters) {
                std::string upper = UpperCase(mechanism);
                if (!capabilities.OffersMechanism(upper)) {
                    capabilities.mechanisms_.push_back(std::move(upper));
                }
            }
        }
        capabilities.offers_.push_back(std::move(offer));
    }
    return capabilities;
}

const Offer* Capabilities::Find(std::string_view keyword) const
{
    const auto found = std::find_if(offers_.begin(), offers_.end(),
                                    [&](const Offer& offer) { return offer.keyword == keyword; });
    return found == offers_.end() ? nullptr : &*found;
}

bool Capabilities::Offers(Extension extension) const
{
    return Find(KeywordOf(extension)) != nullptr;
}

std::optional<std::uint64_t> Capabilities::SizeLimit() const
{
    const Offer* size = Find(KeywordOf(Extension::Size));
    if (size == nullptr || size->parameters.empty()) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> limit = Number(size->parameters.front());
    // RFC 1870 6: zero declares no fixed limit.
    return limit == 0u ? std::nullopt : limit;
}

bool Capabilities::OffersMechanism(std::string_view mechanism) const
{
    return std::find(mechanisms_.begin(), mechanisms_.end(), mechanism) != mechanisms_.end();
}

}  // namespace mailagent
