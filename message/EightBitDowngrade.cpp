/*
 * Rewrites a message so that its body holds no byte above 127. DowngradeToSevenBit checks the top
 * header and hands the message to DowngradeEntity, which is entered again through
 * DowngradeMultipart and DowngradeSegment for the parts of a multipart, and directly for an
 * enclosed message. A leaf with 8-bit bytes gets a new encoding field and an encoded body; an
 * entity without them is copied unchanged. A nullopt from any depth gives up the whole message.
 * Split returns views, so the text must outlive the Entity made from it.
 */
#include "EightBitDowngrade.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "Base64.h"
#include "BodyText.h"

namespace mailagent {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kEncodingField = "content-transfer-encoding";
constexpr std::string_view kTypeField = "content-type";
constexpr std::string_view kMimeVersionField = "mime-version";
constexpr std::string_view kQuotedPrintableLine = "Content-Transfer-Encoding: quoted-printable\r\n";
constexpr std::string_view kBase64Line = "Content-Transfer-Encoding: base64\r\n";
constexpr std::string_view kMimeVersionLine = "MIME-Version: 1.0\r\n";
// Deeper nesting than any mail program writes is taken for a malformed part.
constexpr int kMostNesting = 32;

std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

struct Field {
    std::string name;  // lower case
    std::string value;  // unfolded
    std::size_t begin = 0;  // its lines in the header
    std::size_t end = 0;
};

struct Entity {
    std::string_view header;  // its fields with their CR LF, no blank line
    std::string_view body;
    std::vector<Field> fields;
};

std::vector<Field> ReadFields(std::string_view header)
{
    std::vector<Field> fields;
    for (std::size_t pos = 0; pos < header.size();) {
        const std::size_t lineEnd = header.find(kCrLf, pos);
        const std::size_t next = lineEnd == std::string_view::npos ? header.size() : lineEnd + kCrLf.size();
        const std::string_view line = header.substr(pos, next - pos);
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (continuation && !fields.empty()) {
            // The fold and its white space vanish entirely: multipart/mixed; followed by a line
            // with boundary=x becomes multipart/mixed;boundary=x. Moving end keeps the
            // continuation with its field when the field is cut out.
            fields.back().value += Trimmed(line);
            fields.back().end = next;
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            fields.push_back({Lower(Trimmed(line.substr(0, colon))), std::string(Trimmed(line.substr(colon + 1))),
                              pos, next});
        }
        pos = next;
    }
    return fields;
}

Entity Split(std::string_view entity)
{
    Entity split;
    if (entity.starts_with(kCrLf)) {
        split.body = entity.substr(kCrLf.size());
    } else if (const std::size_t blank = entity.find(kBlankLine); blank != std::string_view::npos) {
        // The header keeps the CR LF of its last field and leaves out the blank line, so whoever
        // joins header and body again must add one CR LF.
        split.header = entity.substr(0, blank + kCrLf.size());
        split.body = entity.substr(blank + kBlankLine.size());
    } else {
        split.header = entity;
    }
    split.fields = ReadFields(split.header);
    return split;
}

const Field* FindField(const Entity& entity, std::string_view name)
{
    const auto found = std::find_if(entity.fields.begin(), entity.fields.end(),
                                    [&](const Field& field) { return field.name == name; });
    return found == entity.fields.end() ? nullptr : &*found;
}

// "text/plain" from "Text/Plain; charset=utf-8", or `fallback` without one.
std::string MediaType(const Entity& entity, std::string_view fallback)
{
    const Field* field = FindField(entity, kTypeField);
    if (field == nullptr) return std::string(fallback);
    const std::string type = Lower(Trimmed(std::string_view(field->value).substr(0, field->value.find(';'))));
    return type.find('/') == std::string::npos ? std::string(fallback) : type;
}

std::string Boundary(const Entity& entity)
{
    const Field* field = FindField(entity, kTypeField);
    if (field == nullptr) return {};
    // The search runs on a lower-case copy because parameter names ignore case, but the value is
    // cut from the original, since boundaries are case-sensitive. Both have the same length, so
    // positions agree.
    const std::string lower = Lower(field->value);
    std::size_t at = 0;
    while ((at = lower.find("boundary", at)) != std::string::npos) {
        std::size_t pos = at + std::string_view("boundary").size();
        // Keeps a name that merely ends in boundary, such as xboundary=, from matching.
        const bool parameterStart = at > 0 && (lower[at - 1] == ';' || std::isspace(static_cast<unsigned char>(lower[at - 1])));
        while (pos < lower.size() && lower[pos] == ' ') ++pos;
        if (parameterStart && pos < lower.size() && lower[pos] == '=') {
            std::string_view rest = Trimmed(std::string_view(field->value).substr(pos + 1));
            if (rest.starts_with('"')) {
                rest.remove_prefix(1);
                // Up to the closing quote, so a quoted boundary may hold a semicolon or spaces.
                return std::string(rest.substr(0, rest.find('"')));
            }
            return std::string(Trimmed(rest.substr(0, rest.find(';'))));
        }
        at = pos;
    }
    return {};
}

std::string Encoding(const Entity& entity)
{
    const Field* field = FindField(entity, kEncodingField);
    return field == nullptr ? std::string() : Lower(Trimmed(field->value));
}

// The header without its Content-Transfer-Encoding and with `line` instead.
std::string HeaderWithEncoding(const Entity& entity, std::string_view line, bool topLevel)
{
    std::string header;
    std::size_t kept = 0;
    // Copies the stretches between encoding fields, so a repeated one goes as well. A field at 40
    // to 73 means that bytes 0 to 40 are copied and copying goes on from 73.
    for (const Field& field : entity.fields) {
        if (field.name == kEncodingField) {
            header.append(entity.header.substr(kept, field.begin - kept));
            kept = field.end;
        }
    }
    header.append(entity.header.substr(kept));
    if (topLevel && FindField(entity, kMimeVersionField) == nullptr) header.append(kMimeVersionLine);
    // This needs a header that is empty or ends in CR LF. It is so here, as a body with 8-bit
    // bytes means that Split found the blank line.
    header.append(line);
    return header;
}

bool IsDelimiter(std::string_view line, std::string_view boundary, bool& closing)
{
    if (!line.starts_with("--") || line.substr(2, boundary.size()) != boundary) return false;
    std::string_view rest = line.substr(2 + boundary.size());
    // The flag is also set for lines refused below, such as --b--x, so it counts only when the
    // result is true.
    closing = rest.starts_with("--");
    if (closing) rest.remove_prefix(2);
    // Trailing white space is allowed, anything else is not: with the boundary ab, --abc is no
    // delimiter.
    return Trimmed(rest).empty();
}

// The preamble and the epilogue are for readers without MIME and shown by
// none: their 8-bit bytes become '?' rather than holding the message back.
std::string Scrubbed(std::string_view text)
{
    std::string scrubbed(text);
    std::replace_if(scrubbed.begin(), scrubbed.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }, '?');
    return scrubbed;
}

std::optional<std::string> DowngradeEntity(std::string_view text, std::string_view defaultType, bool topLevel,
                                           int depth);

// A part's text runs to the CR LF before the next delimiter, which is the
// delimiter's own (RFC 2046 5.1.1).
std::optional<std::string> DowngradeSegment(std::string_view segment, bool part, std::string_view defaultType,
                                            int depth)
{
    const bool endsWithBreak = segment.ends_with(kCrLf);
    // Left on, the break would be encoded as content and the delimiter would lose the line end it
    // needs in front.
    if (endsWithBreak) segment.remove_suffix(kCrLf.size());
    std::optional<std::string> converted =
        part ? DowngradeEntity(segment, defaultType, false, depth) : std::optional<std::string>(Scrubbed(segment));
    if (converted && endsWithBreak) converted->append(kCrLf);
    return converted;
}

std::optional<std::string> DowngradeMultipart(std::string_view body, std::string_view boundary,
                                              std::string_view partType, int depth)
{
    std::string out;
    std::size_t segmentStart = 0;
    bool inPart = false;
    bool closed = false;
    // Only delimiter lines cut the body; a nested multipart has its own boundary and stays inside
    // its part. For the lines pre, --b, X and --b--, with CR LF after each, the segments are 0 to
    // 5 as preamble, 10 to 13 as a part, and an empty epilogue from 20.
    for (std::size_t pos = 0; pos < body.size() && !closed;) {
        const std::size_t lineEnd = body.find(kCrLf, pos);
        const std::size_t next = lineEnd == std::string_view::npos ? body.size() : lineEnd + kCrLf.size();
        bool closing = false;
        if (IsDelimiter(body.substr(pos, (lineEnd == std::string_view::npos ? body.size() : lineEnd) - pos),
                        boundary, closing)) {
            std::optional<std::string> segment =
                DowngradeSegment(body.substr(segmentStart, pos - segmentStart), inPart, partType, depth);
            if (!segment) return std::nullopt;
            out += *segment;
            out.append(body.substr(pos, next - pos));
            segmentStart = next;
            inPart = !closing;
            closed = closing;
        }
        pos = next;
    }
    // After the closing delimiter this is the epilogue. If that delimiter never came, inPart is
    // still true and the rest is converted as the last part; with no delimiter at all the whole
    // body is scrubbed as preamble.
    std::optional<std::string> rest = DowngradeSegment(body.substr(segmentStart), inPart, partType, depth);
    if (!rest) return std::nullopt;
    return out + *rest;
}

std::optional<std::string> DowngradeEntity(std::string_view text, std::string_view defaultType, bool topLevel,
                                           int depth)
{
    const Entity entity = Split(text);
    // Tested before the body, because a part header with 8-bit bytes has to fail even when its
    // body is 7-bit. The top header is left to DowngradeToSevenBit.
    if (!topLevel && HasEightBitByte(entity.header)) return std::nullopt;
    // This comes before the depth and encoding tests, so deep nesting or a Base64 part stops
    // nothing as long as it is 7-bit.
    if (!HasEightBitByte(entity.body)) return std::string(text);
    if (depth > kMostNesting) return std::nullopt;
    const std::string type = MediaType(entity, defaultType);
    const std::string encoding = Encoding(entity);
    if (encoding == "quoted-printable" || encoding == "base64") return std::nullopt;
    const std::string header = std::string(entity.header) + std::string(kCrLf);
    if (type.starts_with("multipart/")) {
        // A multipart entity may not be encoded itself (RFC 2045 6.4).
        const std::string boundary = Boundary(entity);
        if (boundary.empty()) return std::nullopt;
        // Parts of a digest without a Content-Type are messages, elsewhere plain text.
        const std::string_view partType = type == "multipart/digest" ? "message/rfc822" : "text/plain";
        std::optional<std::string> body = DowngradeMultipart(entity.body, boundary, partType, depth + 1);
        return body ? std::optional<std::string>(header + *body) : std::nullopt;
    }
    if (type == "message/rfc822") {
        // The enclosed message isn't top level: 8-bit bytes in its header make the whole downgrade
        // fail.
        std::optional<std::string> body = DowngradeEntity(entity.body, "text/plain", false, depth + 1);
        return body ? std::optional<std::string>(header + *body) : std::nullopt;
    }
    if (type.starts_with("text/")) {
        return HeaderWithEncoding(entity, kQuotedPrintableLine, topLevel) + std::string(kCrLf) +
               QuotedPrintable(entity.body);
    }
    return HeaderWithEncoding(entity, kBase64Line, topLevel) + std::string(kCrLf) +
           Base64Encode(entity.body, true);
}

}  // namespace

bool HasEightBitByte(std::string_view text)
{
    // Plain char may be signed, and 0xC3 would then compare as -61, so the cast is needed.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
}

EightBitUse FindEightBit(std::string_view message)
{
    const Entity entity = Split(message);
    return {HasEightBitByte(entity.header), HasEightBitByte(entity.body)};
}

std::optional<std::string> DowngradeToSevenBit(std::string_view message)
{
    if (HasEightBitByte(Split(message).header)) return std::nullopt;
    return DowngradeEntity(message, "text/plain", true, 0);
}

}  // namespace mailagent
