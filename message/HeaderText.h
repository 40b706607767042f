// Header lines as receivers require them: values with no control bytes,
// text that is not plain ASCII as RFC 2047 encoded-words, lines folded at
// whitespace to 78 characters (RFC 5322 section 2.1.1) and never longer than
// 998, so that every value unfolds and decodes to exactly what was given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent {

// RFC 5322 section 2.1.1: lines SHOULD stay within 78 characters.
inline constexpr std::size_t kFoldedLineChars = 78;
// RFC 2047 section 2: an encoded-word is at most 75 characters.
inline constexpr std::size_t kMaxEncodedWordChars = 75;

enum class Charset { Ascii, Utf8, Latin1 };

// Ascii when every byte is below 0x80; else Utf8 when the bytes are valid
// UTF-8; else Latin1, which every byte is.
Charset CharsetOf(std::string_view bytes);
// The MIME name: "us-ascii", "utf-8" or "iso-8859-1".
std::string_view CharsetName(Charset charset);

// The length of the UTF-8 sequence `bytes` (not empty) starts with, or 0
// when it is not a valid one (overlong forms, surrogates and values past
// U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view bytes);

// `text` without bytes 0x00 to 0x1F and 0x7F: no value can end its line,
// start a header or carry a NUL.
std::string WithoutControlBytes(std::string_view text);

// A display name without surrounding spaces and, when the whole name is one
// quoted string, without its quotes and escapes: what a reader should show.
std::string DisplayNameText(std::string_view name);

// Builds one header field, folding before a whitespace separator wherever
// the line would pass kFoldedLineChars.
class HeaderField {
public:
    // Starts "Name:"; the value's first separator is usually one space.
    explicit HeaderField(std::string_view name);

    // `separator` (whitespace, at least one character) and `word`; a word
    // longer than a line is written whole.
    void AddWord(std::string_view separator, std::string_view word);
    // `text` as encoded-words in `charset`, the first after `separator`, the
    // others after one space; each fills what is left of its line.
    void AddEncoded(std::string_view separator, std::string_view text, Charset charset);
    // Ends the line; the next word begins a continuation line.
    void Break();
    // Appends `text` to the current line as it is.
    void Append(std::string_view text);
    // The field with its final CR LF.
    std::string Finish() &&;

private:
    void FoldIfPast(std::size_t width);
    std::size_t Room(std::size_t separatorSize) const;

    std::string text_;
    std::size_t column_ = 0;
};

// Unstructured text (the subject): words that are plain ASCII and fit on a
// line as they are, runs of the others (with a leading or trailing space, or
// anything that looks like an encoded-word) as encoded-words.
void AddUnstructured(HeaderField& field, std::string_view text);

// A display name as RFC 5322 phrase: plain atoms as they are, other ASCII as
// one quoted string with quotes and backslashes escaped, anything else (or a
// quoted string too long for a line) as encoded-words.
void AddPhrase(HeaderField& field, std::string_view separator, std::string_view name);

// "Name <address>" with the name as a phrase (after DisplayNameText), or the
// bare address when there is no name.
void AddMailbox(HeaderField& field, std::string_view name, std::string_view address);

// The parameter `name`=`value` of a Content-Type or Content-Disposition
// line, as pieces that each fit on a line after a tab and before ";": one
// name="value" when the value is printable ASCII that fits and holds no
// quote, backslash or "=?"; else RFC 2231 name*=utf-8''%C3%BC... or, when
// too long for one line, continuations name*0*=utf-8''..., name*1*=...:
// every byte of a value fits in them and none can break out.
std::vector<std::string> ParameterPieces(std::string_view name, std::string_view value);

}  // namespace mailagent
