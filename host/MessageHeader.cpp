/*
 * Splits a message into header fields and an address list into envelope addresses.
 * ReadMessageHeader goes through the message line by line and returns at the first error.
 * ReadAddressList runs an AddressListReader over its text: Step looks at the byte at at_, helpers
 * move at_ past whole constructs while collecting words_ and angle_, and EndElement makes an
 * address or an error of what was collected. Bad input is reported in the result's `error`, which
 * callers must look at first.
 */
#include "MessageHeader.h"

#include <algorithm>
#include <cctype>

#include "EnvelopeAddress.h"
#include "Registry.h"

namespace mailagent::host {

namespace {

bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 0x7F can
               // have.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsFieldNameByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII without the space, so "Subject : x" has no valid name.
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

// At most this much of an element is quoted in an error.
constexpr std::size_t kShownOctets = 60;

}  // namespace

std::string Shown(std::string_view text)
{
    // The log's one rule, so a control byte reads the same everywhere.
    const std::string shown = PrintableLogText(text.substr(0, kShownOctets));
    return text.size() > kShownOctets ? shown + "..." : shown;
}

namespace {

// A local part as it goes into the envelope: a quoted string whose content
// is a dot-atom loses its quotes (RFC 5321 section 4.1.2 asks for the
// simplest form); any other keeps them, with only '"' and '\' escaped.
std::string EnvelopeLocalPart(std::string_view local)
{
    if (!envelope_detail::IsQuotedString(local))
        return std::string(local);
    std::string content;
    for (std::size_t at = 1; at + 1 < local.size(); ++at) {
        // The second condition keeps the closing quote from being taken as an escaped byte.
        if (local[at] == '\\' && at + 2 < local.size())
            ++at;
        content.push_back(local[at]);
    }
    // Tested on the unescaped content: "john\.doe" in quotes becomes john.doe without them, while
    // "a b" keeps its quotes because of the space.
    if (envelope_detail::IsDotString(content))
        return content;
    std::string quoted = "\"";
    for (const char c : content) {
        if (c == '"' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string EnvelopeForm(std::string_view addrSpec)
{
    const std::size_t at = envelope_detail::DomainAt(addrSpec);
    // No domain: a local mailbox such as root.
    if (at == std::string_view::npos)
        return EnvelopeLocalPart(addrSpec);
    return EnvelopeLocalPart(addrSpec.substr(0, at)) + std::string(addrSpec.substr(at));
}

// RFC 5322 section 3.4: an address list split at its top-level commas and
// group ends. Quoted strings, comments, angle brackets, domain literals and
// RFC 2047 encoded words are read whole, so that a comma inside any of them
// separates nothing; comments are dropped.
class AddressListReader {
public:
    explicit AddressListReader(std::string_view list) : list_(list) {}

    AddressList Read()
    {
        while (at_ < list_.size() && result_.error.empty())
            Step();
        // The last element has no separator after it to end it. After an error it is left alone,
        // being only half read.
        if (result_.error.empty())
            EndElement();
        // Checked again because EndElement can fail too; addresses found before the bad element
        // are dropped, so a caller never gets part of a list.
        if (!result_.error.empty())
            result_.addresses.clear();
        return result_;
    }

private:
    void Step()
    {
        // Each branch either moves at_ forward or records an error, which is what makes the loop
        // in Read end.
        const char c = list_[at_];
        if (c == '"' || c == '[') {
            TakeEnclosed(c == '"' ? '"' : ']', c == '"' ? "a quoted string is not closed" : "a bracket is not closed");
        } else if (c == '(') {
            SkipComment();
        } else if (c == '<') {
            TakeAngle();
        } else if (c == ' ' || c == '\t') {
            EndWord();
            ++at_;
        } else if (c == ',' || c == ';') {
            EndElement();
            ++at_;
            // Errors quote from here, so they show the faulty element and not the ones before it.
            elementStart_ = at_;
        } else if (c == ':' && !hasAngle_) {
            // A group's name; its members follow.
            words_.clear();
            // In "team: c@y, d@z;" this drops "team", leaving c@y to be read as an element of its
            // own.
            word_.clear();
            ++at_;
            elementStart_ = at_;
        } else if (!TakeEncodedWord()) {
            word_.push_back(c);
            ++at_;
        }
    }

    void Fail(std::string why)
    {
        // The first error wins.
        if (result_.error.empty())
            result_.error = std::move(why);
    }

    void EndWord()
    {
        if (!word_.empty())
            words_.push_back(std::move(word_));
        // A moved-from string has no guaranteed content, so it is emptied explicitly.
        word_.clear();
    }

    // From the opening byte to its closing one, a backslash escaping the next.
    void TakeEnclosed(char close, const char* unclosed)
    {
        const std::size_t start = at_;
        for (++at_; at_ < list_.size() && list_[at_] != close; ++at_)
            if (list_[at_] == '\\')
                ++at_;
        // A backslash as the last byte carries at_ one past the end, hence >= and not ==.
        if (at_ >= list_.size()) {
            Fail(std::string(unclosed) + " in \"" + Shown(list_.substr(elementStart_)) + "\"");
            return;
        }
        ++at_;
        // The delimiters stay in the word, and what follows joins it: "a b"@x remains one word,
        // and EnvelopeLocalPart still sees the quotes.
        word_.append(list_.substr(start, at_ - start));
    }

    void SkipComment()
    {
        // Comments nest: the loop starts on the opening parenthesis, so "(a (b) c)" takes depth
        // through 1, 2, 1 and 0, and only the last one ends it.
        int depth = 0;
        for (; at_ < list_.size(); ++at_) {
            if (list_[at_] == '\\')
                ++at_;
            else if (list_[at_] == '(')
                ++depth;
            else if (list_[at_] == ')' && --depth == 0)
                break;
        }
        if (at_ >= list_.size()) {
            Fail("a comment is not closed in \"" + Shown(list_.substr(elementStart_)) + "\"");
            return;
        }
        ++at_;
        // A comment separates words as a space does.
        EndWord();
    }

    void TakeAngle()
    {
        EndWord();
        const std::size_t start = ++at_;
        bool quoted = false;
        // A '>' inside a quoted local part, as in <"a>b"@x>, does not close the bracket.
        for (; at_ < list_.size() && (quoted || list_[at_] != '>'); ++at_) {
            if (quoted && list_[at_] == '\\')
                ++at_;
            else if (list_[at_] == '"')
                quoted = !quoted;
        }
        // A second bracket in one element is refused even when closed: "<a@x> <b@y>" lacks the
        // comma that would make it two addresses.
        if (at_ >= list_.size() || hasAngle_) {
            Fail((hasAngle_ ? "two angle brackets in \"" : "an angle bracket is not closed in \"") +
                 Shown(list_.substr(elementStart_)) + "\"");
            return;
        }
        angle_ = list_.substr(start, at_ - start);
        hasAngle_ = true;
        ++at_;
    }

    // "=?charset?Q?text?=": a word of a display name, never an address.
    bool TakeEncodedWord()
    {
        // Recognised only at the start of a word; elsewhere "=?" is ordinary text.
        if (!word_.empty() || list_.compare(at_, 2, "=?") != 0)
            return false;
        std::size_t marks = 0;
        std::size_t end = at_ + 2;
        // Looks for the third '?' after the opening "=?". In "=?utf-8?Q?a,b?=" these follow
        // "utf-8", "Q" and "a,b", so the comma is passed over. A blank ends the search.
        for (; end < list_.size() && list_[end] != ' ' && list_[end] != '\t'; ++end) {
            if (list_[end] == '?' && ++marks == 3)
                break;
        }
        if (marks != 3 || end + 1 >= list_.size() || list_[end + 1] != '=')
            return false;
        words_.push_back(std::string(list_.substr(at_, end + 2 - at_)));
        // Keeps EndElement from taking a lone encoded word for an address.
        encodedWords_ = true;
        at_ = end + 2;
        return true;
    }

    void EndElement()
    {
        EndWord();
        const std::string_view element = list_.substr(elementStart_, at_ - elementStart_);
        // With a bracket, the words around it are only a name and are ignored: "Ann <ann@x>" gives
        // ann@x.
        if (hasAngle_) {
            const std::string address = Trimmed(WithoutRoute(angle_));
            if (address.empty() || !IsBareAddress(address))
                Fail("\"" + Shown(Trimmed(element)) + "\" names no address");
            else
                result_.addresses.push_back(EnvelopeForm(address));
        } else if (words_.size() == 1 && !encodedWords_ && IsBareAddress(words_.front())) {
            // Without a bracket the element must be exactly one word, so "Ann Smith" is an error,
            // while an element with no words, as between two commas, is skipped.
            result_.addresses.push_back(EnvelopeForm(words_.front()));
        } else if (!words_.empty()) {
            Fail("\"" + Shown(Trimmed(element)) + "\" is no address");
        }
        words_.clear();
        angle_ = {};
        hasAngle_ = false;
        encodedWords_ = false;
    }

    // An addr-spec, or a local mailbox alone ("root"); a quoted string alone
    // is a name.
    static bool IsBareAddress(std::string_view word)
    {
        return envelope_detail::DomainAt(word) != std::string_view::npos || envelope_detail::IsDotString(word);
    }

    // RFC 5322 section 4.4: an obsolete route ("@a,@b:") before the address.
    static std::string_view WithoutRoute(std::string_view address)
    {
        // "@a,@b:c@d" becomes c@d. Only a leading '@' marks a route, so a colon within a domain
        // literal is left alone.
        const std::size_t start = address.find_first_not_of(" \t");
        if (start != std::string_view::npos && address[start] == '@') {
            const std::size_t colon = address.find(':');
            if (colon != std::string_view::npos)
                address.remove_prefix(colon + 1);
        }
        return address;
    }

    // This and angle_ are views of the caller's text, which must outlive the reader.
    std::string_view list_;
    std::size_t at_ = 0;
    std::size_t elementStart_ = 0;
    std::string word_;
    std::vector<std::string> words_;
    std::string_view angle_;
    bool hasAngle_ = false;
    bool encodedWords_ = false;
    AddressList result_;
};

}  // namespace

bool SameFieldName(std::string_view a, std::string_view b)
{
    return SameName(a, b);
}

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
        // Only CR followed by LF counts as one end; LF followed by CR ends two lines. A last line
        // without an end runs to the end of the message.
        if (breakAt != std::string_view::npos)
            end = message.compare(breakAt, 2, "\r\n") == 0 ? breakAt + 2 : breakAt + 1;
        message.remove_prefix(end);
        // Comes before the inHeader test so that body lines are measured too.
        if (content.size() > kMaxMessageLineOctets) {
            header.error = LineError(number, "is longer than 998 octets");
            return header;
        }
        if (!inHeader)
            continue;
        // The first empty line ends the header. If it is the very first line, no field is found
        // and the message is refused below.
        if (content.empty()) {
            inHeader = false;
        } else if (content.front() == ' ' || content.front() == '\t') {
            if (header.fields.empty()) {
                header.error = LineError(number, "of the header is not a header field");
                return header;
            }
            // The leading blank is kept as the separator: "Subject: a" continued by " b" gives the
            // value " a b".
            header.fields.back().value.append(content);
        } else {
            const std::size_t colon = content.find(':');
            const std::string_view name = content.substr(0, colon);
            // The npos test has to come first: without a colon, `name` is the whole line and could
            // pass as a field name.
            if (colon == std::string_view::npos || name.empty() ||
                !std::all_of(name.begin(), name.end(), IsFieldNameByte)) {
                header.error = LineError(number, "of the header is not a header field");
                return header;
            }
            header.fields.push_back({std::string(name), std::string(content.substr(colon + 1))});
        }
    }
    if (header.fields.empty())
        header.error = "the message has no header fields";
    return header;
}

AddressList ReadAddressList(std::string_view list)
{
    return AddressListReader(list).Read();
}

}  // namespace mailagent::host
