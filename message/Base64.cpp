#include "Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "LargeBuffer.h"

namespace mailagent {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::size_t kGroupBytes = 3;
constexpr std::size_t kGroupChars = 4;
constexpr std::size_t kGroupsPerLine = kBase64LineInputBytes / kGroupBytes;
// Two groups are read with one 8-byte load, so that many bytes must be left.
constexpr std::size_t kWideLoadBytes = 8;

// Both characters of each 12-bit half group, in the order they are stored,
// so that one lookup writes two characters.
using PairTable = std::array<std::uint16_t, 4096>;

constexpr PairTable MakePairTable()
{
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto first = static_cast<unsigned char>(kAlphabet[i >> 6]);
        const auto second = static_cast<unsigned char>(kAlphabet[i & 0x3F]);
        table[i] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | second << 8)
                                                              : static_cast<std::uint16_t>(first << 8 | second);
    }
    return table;
}

constexpr PairTable kPairs = MakePairTable();

inline void StorePair(char* out, std::uint32_t halfGroup)
{
    std::memcpy(out, &kPairs[halfGroup], 2);
}

inline char* EncodeGroup(const unsigned char* in, char* out)
{
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    StorePair(out, group >> 12);
    StorePair(out + 2, group & 0xFFF);
    return out + kGroupChars;
}

// Two groups from one load of eight bytes (the last two are not used).
inline char* EncodeTwoGroups(const unsigned char* in, char* out)
{
    std::uint64_t word = 0;
    std::memcpy(&word, in, sizeof word);
    if constexpr (std::endian::native == std::endian::little) {
        word = __builtin_bswap64(word);
    }
    StorePair(out, static_cast<std::uint32_t>(word >> 52) & 0xFFF);
    StorePair(out + 2, static_cast<std::uint32_t>(word >> 40) & 0xFFF);
    StorePair(out + 4, static_cast<std::uint32_t>(word >> 28) & 0xFFF);
    StorePair(out + 6, static_cast<std::uint32_t>(word >> 16) & 0xFFF);
    return out + 2 * kGroupChars;
}

inline char* EncodeGroups(const unsigned char* in, std::size_t groups, const unsigned char* inputEnd, char* out)
{
    for (; groups >= 2 && static_cast<std::size_t>(inputEnd - in) >= kWideLoadBytes; groups -= 2) {
        out = EncodeTwoGroups(in, out);
        in += 2 * kGroupBytes;
    }
    for (; groups > 0; --groups) {
        out = EncodeGroup(in, out);
        in += kGroupBytes;
    }
    return out;
}

// The last one or two bytes with their padding.
char* EncodeTail(const unsigned char* in, std::size_t count, char* out)
{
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
    const std::size_t characters = (inputSize + 2) / kGroupBytes * kGroupChars;
    if (!lineBreaks) {
        return characters;
    }
    return characters + inputSize / kBase64LineInputBytes * 2;
}

std::size_t Base64EncodeTo(std::string_view bytes, bool lineBreaks, char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = in + bytes.size();
    char* const start = out;
    std::size_t left = bytes.size();
    if (lineBreaks) {
        for (; left >= kBase64LineInputBytes; left -= kBase64LineInputBytes, in += kBase64LineInputBytes) {
            out = EncodeGroups(in, kGroupsPerLine, end, out);
            *out++ = '\r';
            *out++ = '\n';
        }
    }
    const std::size_t groups = left / kGroupBytes;
    out = EncodeGroups(in, groups, end, out);
    out = EncodeTail(in + groups * kGroupBytes, left - groups * kGroupBytes, out);
    return static_cast<std::size_t>(out - start);
}

Bytes Base64Encode(std::string_view bytes, bool lineBreaks)
{
    const std::size_t size = Base64EncodedSize(bytes.size(), lineBreaks);
    Bytes encoded;
    ReserveBytes(encoded, size);
    encoded.resize(size);
    Base64EncodeTo(bytes, lineBreaks, encoded.data());
    return encoded;
}

}  // namespace mailagent
