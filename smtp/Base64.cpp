#include "Base64.h"

#include <array>
#include <cstdint>

namespace mailagent {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// One table lookup per pair of output characters instead of two: the 12-bit
// value of a half group indexes both characters at once.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable MakePairTable()
{
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i][0] = kAlphabet[i >> 6];
        table[i][1] = kAlphabet[i & 0x3F];
    }
    return table;
}

constexpr PairTable kPairs = MakePairTable();

// Writes the four characters of one full group; returns the position after them.
inline char* EncodeGroup(const unsigned char* in, char* out)
{
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    const auto& high = kPairs[group >> 12];
    const auto& low = kPairs[group & 0xFFF];
    out[0] = high[0];
    out[1] = high[1];
    out[2] = low[0];
    out[3] = low[1];
    return out + 4;
}

inline char* EncodeGroups(const unsigned char* in, std::size_t groups, char* out)
{
    for (std::size_t i = 0; i < groups; ++i, in += 3) {
        out = EncodeGroup(in, out);
    }
    return out;
}

// The last one or two bytes with their padding.
char* EncodeTail(const unsigned char* in, std::size_t count, char* out)
{
    // "M" gives TQ== and "Ma" gives TWE=; a count of 0 writes nothing.
    if (count == 1) {
        *out++ = kAlphabet[in[0] >> 2];
        *out++ = kAlphabet[(in[0] & 0x03) << 4];
        *out++ = kPad;
        *out++ = kPad;
    } else if (count == 2) {
        *out++ = kAlphabet[in[0] >> 2];
        *out++ = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        *out++ = kAlphabet[(in[1] & 0x0F) << 2];
        *out++ = kPad;
    }
    return out;
}

}  // namespace

std::size_t Base64EncodedSize(std::size_t inputSize, bool lineBreaks)
{
    const std::size_t characters = (inputSize + 2) / 3 * 4;
    if (!lineBreaks) {
        return characters;
    }
    return characters + inputSize / kBase64LineInputBytes * 2;
}

Bytes Base64Encode(std::string_view bytes, bool lineBreaks)
{
    Bytes encoded(Base64EncodedSize(bytes.size(), lineBreaks), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    char* out = encoded.data();

    if (lineBreaks) {
        constexpr std::size_t kGroupsPerLine = kBase64LineInputBytes / 3;
        for (; left >= kBase64LineInputBytes; left -= kBase64LineInputBytes, in += kBase64LineInputBytes) {
            out = EncodeGroups(in, kGroupsPerLine, out);
            *out++ = '\r';
            *out++ = '\n';
        }
    }
    const std::size_t groups = left / 3;
    out = EncodeGroups(in, groups, out);
    EncodeTail(in + groups * 3, left - groups * 3, out);
    return encoded;
}

std::string Base64EncodeString(const std::string& text, bool lineBreaks)
{
    return Base64Encode(text, lineBreaks);
}

}  // namespace mailagent
