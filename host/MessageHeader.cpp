/*
 * Walks a message line by line, building unfolded header fields until the first empty line and
 * checking only line lengths after it. ReadMessageHeader stops at the first fault and returns the
 * fields gathered so far with error set, so a caller must look at error before using them. Address
 * lists are handled apart from that: AddressesOf hands the text to an AddressListReader, which
 * moves one shared index through it and gathers each element in two buffers until a comma, a
 * semicolon or the end closes it.
 */
#include "MessageHeader.h"

#include <algorithm>
#include <cctype>

namespace mailagent::host {

namespace {

bool SameName(std::string_view a, std::string_view b)
{
    // The sizes are compared first because this form of std::equal reads b for as long as a runs.
    // The casts keep bytes above 127 from reaching tolower as negative numbers.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsFieldNameByte(char c)
{
    // Printable ASCII without the colon. Space is 32 and so left out, which means that "Subject :
    // x" is not taken as a field.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126 && c != ':';
}

std::string Trimmed(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string LineError(std::size_t number, std::string_view what)
{
    return "line " + std::to_string(number) + " " + std::string(what);
}

// Splits an address list at its top-level commas and group ends, leaving
// quoted strings, comments and angle brackets whole; comments are dropped.
class AddressListReader {
public:
    explicit AddressListReader(std::string_view list) : list_(list) {}

    std::vector<std::string> Read()
    {
        for (std::size_t i = 0; i < list_.size(); ++i)
            Take(i);
        EndElement();
        return addresses_;
    }

private:
    // Consumes one token and leaves i on its last character, as the loop in Read then steps past
    // it. An unclosed quote, comment or bracket leaves i at or beyond the end, which ends that
    // loop.
    void Take(std::size_t& i)
    {
        const char c = list_[i];
        if (c == '"') {
            SkipQuoted(i);
        } else if (c == '(') {
            SkipComment(i);
        } else if (c == '<') {
            const std::size_t close = list_.find('>', i);
            // Without a closing bracket the rest of the list is taken. In "Ann <a@b>" i is 4 and
            // close is 8, so three characters from 5 on give "a@b".
            angle_ = std::string(list_.substr(i + 1, (close == std::string_view::npos ? list_.size() : close) - i - 1));
            hasAngle_ = true;
            i = close == std::string_view::npos ? list_.size() : close;
        } else if (c == ':' && !hasAngle_) {
            plain_.clear();  // a group's name
        } else if (c == ',' || c == ';') {
            EndElement();
        } else {
            plain_.push_back(c);
        }
    }

    void SkipQuoted(std::size_t& i)
    {
        // A backslash also steps over the character after it, so an escaped quote does not end the
        // string.
        for (++i; i < list_.size() && list_[i] != '"'; ++i)
            if (list_[i] == '\\')
                ++i;
        plain_.push_back(' ');  // a display name, never part of the address
    }

    void SkipComment(std::size_t& i)
    {
        // Comments nest: in "(a (b) c)" the depth goes 1, 2, 1, 0 and the loop stops at the last
        // parenthesis.
        int depth = 0;
        for (; i < list_.size(); ++i) {
            if (list_[i] == '\\')
                ++i;
            else if (list_[i] == '(')
                ++depth;
            else if (list_[i] == ')' && --depth == 0)
                break;
        }
        // Keeps the words on either side of the comment apart; after "bob@x(Bob)" it is trimmed
        // away again.
        plain_.push_back(' ');
    }

    // Read calls this once more after its loop, as no separator follows the last element. Text in
    // brackets wins over bare text, and clearing all three fields keeps one element from leaking
    // into the next.
    void EndElement()
    {
        std::string address = hasAngle_ ? Trimmed(WithoutRoute(angle_)) : Trimmed(plain_);
        // A bare address holds no spaces; what does was a name without an address.
        if (!address.empty() && (hasAngle_ || address.find_first_of(" \t") == std::string::npos))
            addresses_.push_back(std::move(address));
        plain_.clear();
        angle_.clear();
        hasAngle_ = false;
    }

    // RFC 5322 section 4.4: an obsolete route ("@a,@b:") before the address.
    static std::string_view WithoutRoute(std::string_view address)
    {
        // In "@a,@b:joe@c" the first colon is at 5, so six characters go and "joe@c" stays.
        if (address.starts_with('@')) {
            const std::size_t colon = address.find(':');
            if (colon != std::string_view::npos)
                address.remove_prefix(colon + 1);
        }
        return address;
    }

    std::string_view list_;
    std::string plain_;
    std::string angle_;
    // Set for "<>" as well, so that the name in "Ann <>" is not taken for a bare address.
    bool hasAngle_ = false;
    std::vector<std::string> addresses_;
};

}  // namespace

std::vector<std::string> MessageHeader::Values(std::string_view name) const
{
    std::vector<std::string> values;
    for (const HeaderField& field : fields)
        if (SameName(field.name, name))
            values.push_back(field.value);
    return values;
}

MessageHeader ReadMessageHeader(std::string_view message)
{
    MessageHeader header;
    bool inHeader = true;
    std::size_t number = 0;
    while (!message.empty()) {
        ++number;
        // CR LF, LF and a bare CR all end a line, as they will on the wire.
        const std::size_t breakAt = message.find_first_of("\r\n");
        const std::string_view content = message.substr(0, breakAt);
        std::size_t end = message.size();
        // CR LF has to count as one end: taken as two, it would look like an empty line and close
        // the header after its first field.
        if (breakAt != std::string_view::npos)
            end = message.compare(breakAt, 2, "\r\n") == 0 ? breakAt + 2 : breakAt + 1;
        message.remove_prefix(end);
        // Tested before inHeader, so that body lines are measured too.
        if (content.size() > kMaxMessageLineOctets) {
            header.error = LineError(number, "is longer than 998 octets");
            return header;
        }
        if (!inHeader)
            continue;
        if (content.empty()) {
            inHeader = false;
        } else if (content.front() == ' ' || content.front() == '\t') {
            if (header.fields.empty()) {
                header.error = LineError(number, "of the header is not a header field");
                return header;
            }
            // The leading space or tab is kept: "To: a@x," followed by " b@y" gives the value "
            // a@x, b@y".
            header.fields.back().value.append(content);
        } else {
            const std::size_t colon = content.find(':');
            const std::string_view name = content.substr(0, colon);
            if (colon == std::string_view::npos || name.empty() ||
                !std::all_of(name.begin(), name.end(), IsFieldNameByte)) {
                header.error = LineError(number, "of the header is not a header field");
                return header;
            }
            header.fields.push_back({std::string(name), std::string(content.substr(colon + 1))});
        }
    }
    // Reached by an empty message and by one that begins with an empty line.
    if (header.fields.empty())
        header.error = "the message has no header fields";
    return header;
}

std::vector<std::string> AddressesOf(std::string_view list)
{
    return AddressListReader(list).Read();
}

}  // namespace mailagent::host
