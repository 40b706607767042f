/*
 * Writes header text in the forms mail allows: plain words, quoted strings, RFC 2047 encoded-words
 * and RFC 2231 parameters. AddUnstructured, AddPhrase and AddMailbox choose the form and pass
 * pieces to a HeaderField, which tracks the column and breaks the line before a piece that
 * wouldn't fit. Finish ends the field and gives up its text, so it comes last. CharsetOf decides
 * the label on encoded text, and ParameterPieces builds its strings without a HeaderField.
 */
#include "HeaderText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Base64.h"

namespace mailagent {

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::string_view kAtomSpecials = "!#$%&'*+-/=?^_`{|}~";
// RFC 2047 section 5 (3): what a Q-encoded word in a phrase may hold as it is.
constexpr std::string_view kQPhraseSafe = "!*+-/";
// RFC 2231 attribute-char, less what is best left encoded.
constexpr std::string_view kParameterSafe = "!#$&+-.^_`|~";
// A piece goes after a tab and before ";" on a line of its own.
constexpr std::size_t kMaxParameterPiece = kFoldedLineChars - 2;
// A word written as it is must fit on a continuation line after one space.
constexpr std::size_t kMaxPlainWord = kFoldedLineChars - 1;
// Below this room an encoded-word would carry too little: fold first.
constexpr std::size_t kLeastEncodedText = 8;

bool IsAsciiLetterOrDigit(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsAtomText(std::string_view word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return IsAsciiLetterOrDigit(static_cast<unsigned char>(c)) || kAtomSpecials.find(c) != std::string_view::npos;
    });
}

bool IsPrintableAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

bool IsSpace(char c)
{
    return c == ' ';
}

}  // namespace

// The length of the UTF-8 sequence at the start of bytes, or 0 if it is malformed or cut short.
// The input must not be empty. C3 A9 starts with the value 3, then 3 << 6 | 0x29 gives 0xE9, and
// the length is 2.
std::size_t Utf8SequenceLength(std::string_view bytes)
{
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
        value = b0 & 0x1fu;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        value = b0 & 0x0fu;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        value = b0 & 0x07u;
    } else {
        return 0;
    }
    if (bytes.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xc0u) != 0x80u) {
            return 0;
        }
        value = value << 6 | (b & 0x3fu);
    }
    // The lead byte alone doesn't rule these out: E0 80 80 decodes to 0, ED A0 80 to the surrogate
    // 0xD800 and F4 90 80 80 to 0x110000, one past the last code point.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xd800 && value <= 0xdfff;
    return overlong || surrogate || value > 0x10ffff ? 0 : length;
}

namespace {

// The bytes of the character `text` starts with: one UTF-8 sequence for
// UTF-8 text, else one byte.
std::size_t CharacterLength(std::string_view text, Charset charset)
{
    if (charset != Charset::Utf8) {
        return 1;
    }
    const std::size_t length = Utf8SequenceLength(text);
    return length == 0 ? 1 : length;
}

bool QSafe(char c)
{
    return IsAsciiLetterOrDigit(static_cast<unsigned char>(c)) || kQPhraseSafe.find(c) != std::string_view::npos;
}

std::size_t QLength(std::string_view bytes)
{
    std::size_t length = 0;
    for (const char c : bytes) {
        // Must agree with AppendQ: a space becomes one underscore, and a byte that isn't safe
        // becomes three characters such as =E9.
        length += QSafe(c) || c == ' ' ? 1 : 3;
    }
    return length;
}

std::size_t BLength(std::size_t bytes)
{
    // Each started group of 3 bytes takes 4 characters with padding: 10 bytes give 16.
    return (bytes + 2) / 3 * 4;
}

void AppendHexByte(std::string& out, char prefix, unsigned char byte)
{
    out.push_back(prefix);
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xf]);
}

void AppendQ(std::string& out, std::string_view bytes)
{
    for (const char c : bytes) {
        if (c == ' ') {
            out.push_back('_');
        } else if (QSafe(c)) {
            out.push_back(c);
        } else {
            AppendHexByte(out, '=', static_cast<unsigned char>(c));
        }
    }
}

void AppendB(std::string& out, std::string_view bytes)
{
    out += Base64Encode(bytes, false);
}

enum class WordEncoding { Q, B };

std::string WordPrefix(Charset charset, WordEncoding encoding)
{
    return std::string("=?") + std::string(CharsetName(charset)) + (encoding == WordEncoding::Q ? "?Q?" : "?B?");
}

constexpr std::string_view kWordSuffix = "?=";

// The longest run of whole characters at the start of `text` whose encoded
// form takes at most `room` characters; at least one character.
std::size_t FittingBytes(std::string_view text, Charset charset, WordEncoding encoding, std::size_t room)
{
    std::size_t taken = 0;
    std::size_t encoded = 0;
    while (taken < text.size()) {
        const std::size_t length = CharacterLength(text.substr(taken), charset);
        // Q lengths add up by character, but Base64 has to be measured over the whole run because
        // characters share groups. With 16 characters of room and two-byte characters, 12 bytes
        // take 16 and 14 would take 20, so 12 are returned.
        const std::size_t next = encoding == WordEncoding::Q ? encoded + QLength(text.substr(taken, length))
                                                              : BLength(taken + length);
        // The first character is taken even if it doesn't fit, or AddEncoded would loop without
        // end.
        if (next > room && taken > 0) {
            break;
        }
        taken += length;
        encoded = next;
    }
    return taken;
}

bool LooksLikeEncodedWord(std::string_view word)
{
    return word.find("=?") != std::string_view::npos;
}

bool NeedsEncoding(std::string_view word)
{
    // An overlong word is encoded even if it is plain ASCII, because encoded text can be split
    // over lines and a plain word can't.
    return !IsPrintableAscii(word) || word.size() > kMaxPlainWord || LooksLikeEncodedWord(word);
}

struct Token {
    std::string_view separator;  // the spaces before the word
    std::string_view word;
};

std::string QuotedString(std::string_view text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

bool IsPlainPhrase(std::string_view name)
{
    if (LooksLikeEncodedWord(name)) {
        return false;
    }
    std::size_t start = 0;
    // Runs up to and including the size, so a trailing space leaves an empty last word, which
    // fails; an empty name fails the same way. For Ann Lee the words are 0 to 3 and 4 to 7, then
    // start is 8 and the loop ends.
    while (start <= name.size()) {
        const std::size_t space = std::min(name.find(' ', start), name.size());
        const std::string_view word = name.substr(start, space - start);
        if (!IsAtomText(word) || word.size() > kMaxPlainWord) {
            return false;
        }
        start = space + 1;
    }
    return true;
}

}  // namespace

Charset CharsetOf(std::string_view bytes)
{
    bool ascii = true;
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, the common case, are passed over eight bytes at a time.
        constexpr std::uint64_t kHighBits = 0x8080808080808080u;
        std::uint64_t word = 0;
        // The copy reads eight bytes without needing alignment, and the mask finds a high bit in
        // any byte order. When fewer than eight bytes remain, they are checked character by
        // character below.
        if (i + sizeof word <= bytes.size() && (std::memcpy(&word, bytes.data() + i, sizeof word), (word & kHighBits) == 0)) {
            i += sizeof word;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(bytes.substr(i));
        if (length == 0) {
            return Charset::Latin1;
        }
        ascii = ascii && length == 1;
        i += length;
    }
    return ascii ? Charset::Ascii : Charset::Utf8;
}

std::string_view CharsetName(Charset charset)
{
    switch (charset) {
    case Charset::Ascii:
        return "us-ascii";
    case Charset::Utf8:
        return "utf-8";
    case Charset::Latin1:
        break;
    }
    return "iso-8859-1";
}

std::string WithoutControlBytes(std::string_view text)
{
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // CR, LF and tab go too, so the result can't start a new line; a\r\nb becomes ab. Bytes
        // from 0x80 up stay.
        if (byte >= 0x20 && byte != 0x7f) {
            kept.push_back(c);
        }
    }
    return kept;
}

std::string DisplayNameText(std::string_view name)
{
    while (!name.empty() && IsSpace(name.front())) {
        name.remove_prefix(1);
    }
    while (!name.empty() && IsSpace(name.back())) {
        name.remove_suffix(1);
    }
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') {
        return std::string(name);
    }
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // The bound keeps a backslash right before the closing quote from escaping it: in "a\" it
        // is kept as text and gives a\.
        if (name[i] == '\\' && i + 2 < name.size()) {
            ++i;
        } else if (name[i] == '"') {
            return std::string(name);  // more than one quoted string: keep it all
        }
        unquoted.push_back(name[i]);
    }
    return unquoted;
}

HeaderField::HeaderField(std::string_view name)
{
    text_ = name;
    text_ += ':';
    column_ = text_.size();
}

std::size_t HeaderField::Room(std::size_t separatorSize) const
{
    const std::size_t used = column_ + separatorSize;
    return used < kFoldedLineChars ? kFoldedLineChars - used : 0;
}

void HeaderField::FoldIfPast(std::size_t width)
{
    // Without the column test a wide piece on a fresh line would add a second CR LF, and an empty
    // line ends the header. Such a piece runs over the limit instead.
    if (column_ + width > kFoldedLineChars && column_ > 0) {
        Break();
    }
}

void HeaderField::AddWord(std::string_view separator, std::string_view word)
{
    FoldIfPast(separator.size() + word.size());
    Append(separator);
    Append(word);
}

void HeaderField::AddEncoded(std::string_view separator, std::string_view text, Charset charset)
{
    // Base64 of plain ASCII is what filters take for disguise; Q shows it.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Q wins ties and stays readable. Müller in UTF-8 takes 11 characters in Q and 12 in Base64,
    // so it goes as Q; José takes 9 and 8, so it goes as Base64.
    const WordEncoding encoding = ascii || QLength(text) <= BLength(text.size()) ? WordEncoding::Q : WordEncoding::B;
    const std::string prefix = WordPrefix(charset, encoding);
    const std::size_t overhead = prefix.size() + kWordSuffix.size();
    while (!text.empty()) {
        if (Room(separator.size()) < overhead + kLeastEncodedText) {
            Break();
        }
        const std::size_t room = std::min(Room(separator.size()), kMaxEncodedWordChars) - overhead;
        const std::size_t bytes = FittingBytes(text, charset, encoding, room);
        std::string word = prefix;
        if (encoding == WordEncoding::Q) {
            AppendQ(word, text.substr(0, bytes));
        } else {
            AppendB(word, text.substr(0, bytes));
        }
        word += kWordSuffix;
        Append(separator);
        Append(word);
        text.remove_prefix(bytes);
        // Readers drop white space between neighbouring encoded-words, so this space lets the line
        // fold without showing up in the text.
        separator = " ";
    }
}

void HeaderField::Break()
{
    // Leaves the new line without its leading space; what is appended next must begin with a space
    // to be a continuation of the field.
    text_ += "\r\n";
    column_ = 0;
}

void HeaderField::Append(std::string_view text)
{
    text_ += text;
    column_ += text.size();
}

std::string HeaderField::Finish() &&
{
    text_ += "\r\n";
    return std::move(text_);
}

void AddUnstructured(HeaderField& field, std::string_view text)
{
    const Charset charset = CharsetOf(text) == Charset::Latin1 ? Charset::Latin1 : Charset::Utf8;
    // Words and the spaces before them; trailing spaces make a last token
    // with no word.
    std::vector<Token> tokens;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t wordStart = std::min(text.find_first_not_of(' ', position), text.size());
        const std::size_t wordEnd = std::min(text.find(' ', wordStart), text.size());
        tokens.push_back({text.substr(position, wordStart - position), text.substr(wordStart, wordEnd - wordStart)});
        position = wordEnd;
    }
    if (tokens.empty()) {
        field.Append(" ");
        return;
    }
    // Spaces at either end of the value survive only inside an encoded-word.
    const auto encoded = [&](std::size_t i) {
        const bool leading = i == 0 && !tokens[0].separator.empty();
        // Trailing spaces are a token without a word; marking the word before it too puts both in
        // one run, with the spaces inside.
        const bool trailing = tokens[i].word.empty() || (i + 1 < tokens.size() && tokens[i + 1].word.empty());
        return leading || trailing || NeedsEncoding(tokens[i].word);
    };
    for (std::size_t i = 0; i < tokens.size();) {
        if (!encoded(i)) {
            field.AddWord(i == 0 ? std::string_view(" ") : tokens[i].separator, tokens[i].word);
            ++i;
            continue;
        }
        // A run of words to encode, with the spaces between them: spaces
        // between encoded-words are dropped by a reader, so they go inside.
        const std::size_t runStart = i;
        // Tokens are views into one text, so a run is the stretch from its first word to its last.
        // In a é ü b the run é ü goes out as one text with its space inside, while a and b stay
        // plain. Leading spaces of the value join the run; elsewhere the separator stays outside.
        const char* from = i == 0 ? text.data() : tokens[i].word.data();
        while (i < tokens.size() && encoded(i)) {
            ++i;
        }
        const Token& last = tokens[i - 1];
        const char* to = last.word.data() + last.word.size();
        field.AddEncoded(runStart == 0 ? std::string_view(" ") : tokens[runStart].separator,
                         std::string_view(from, static_cast<std::size_t>(to - from)), charset);
    }
}

void AddPhrase(HeaderField& field, std::string_view separator, std::string_view name)
{
    // Tries the forms from the most readable on: Ann Lee goes as atoms, Lee, Ann needs quotes for
    // its comma, and José is encoded. A quoted string is added as one word, so one too long for a
    // line is encoded as well.
    if (IsPlainPhrase(name)) {
        std::size_t start = 0;
        while (start <= name.size()) {
            const std::size_t space = std::min(name.find(' ', start), name.size());
            field.AddWord(start == 0 ? separator : std::string_view(" "), name.substr(start, space - start));
            start = space + 1;
        }
        return;
    }
    if (IsPrintableAscii(name) && !LooksLikeEncodedWord(name)) {
        const std::string quoted = QuotedString(name);
        if (quoted.size() <= kMaxPlainWord) {
            field.AddWord(separator, quoted);
            return;
        }
    }
    field.AddEncoded(separator, name, CharsetOf(name) == Charset::Latin1 ? Charset::Latin1 : Charset::Utf8);
}

void AddMailbox(HeaderField& field, std::string_view name, std::string_view address)
{
    // Takes off quotes the name already has, so that AddPhrase doesn't quote them a second time.
    const std::string shown = DisplayNameText(name);
    if (shown.empty()) {
        field.AddWord(" ", address);
        return;
    }
    AddPhrase(field, " ", shown);
    field.AddWord(" ", "<" + std::string(address) + ">");
}

std::vector<std::string> ParameterPieces(std::string_view name, std::string_view value)
{
    // Readers differ on escapes inside quoted parameters, so a value with a
    // quote or backslash goes percent-encoded, where none can misread it.
    const std::string quoted = QuotedString(value);
    const bool needsNoEscape = value.find_first_of("\"\\") == std::string_view::npos;
    if (IsPrintableAscii(value) && needsNoEscape && !LooksLikeEncodedWord(value) &&
        name.size() + 1 + quoted.size() <= kMaxParameterPiece) {
        return {std::string(name) + "=" + quoted};
    }
    const Charset charset = CharsetOf(value) == Charset::Latin1 ? Charset::Latin1 : Charset::Utf8;
    std::vector<std::string> pieces;
    std::string piece;
    const auto startPiece = [&] {
        // The number is the count of finished pieces, so a piece must be pushed before the next is
        // started. The charset goes into the first piece, as RFC 2231 asks.
        piece = std::string(name) + "*" + std::to_string(pieces.size()) + "*=";
        if (pieces.empty()) {
            piece += CharsetName(charset);
            piece += "''";
        }
    };
    startPiece();
    for (const char c : value) {
        std::string encoded;
        if (IsAsciiLetterOrDigit(static_cast<unsigned char>(c)) || kParameterSafe.find(c) != std::string_view::npos) {
            encoded.push_back(c);
        } else {
            AppendHexByte(encoded, '%', static_cast<unsigned char>(c));
        }
        // An encoded byte is added whole, so %C3 isn't cut in two. A piece may end between two
        // bytes of one character; readers join the pieces before decoding the charset.
        if (piece.size() + encoded.size() > kMaxParameterPiece) {
            pieces.push_back(std::move(piece));
            startPiece();
        }
        piece += encoded;
    }
    pieces.push_back(std::move(piece));
    // Cuts the 0* after the name: filename*0*=utf-8''%C3%A9.txt becomes
    // filename*=utf-8''%C3%A9.txt.
    if (pieces.size() == 1) {
        // A value that needs no continuation is name*=charset''value.
        pieces.front().erase(name.size() + 1, 2);
    }
    return pieces;
}

}  // namespace mailagent
