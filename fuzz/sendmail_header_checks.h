// What the sendmail header and address reader promise for any bytes: shared
// by the fuzz target and the replay of its corpus under ctest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "EnvelopeAddress.h"
#include "MessageHeader.h"
#include "MessageScan.h"

namespace mailagent::fuzzing {

inline bool HasControlOrLineEnd(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

// An address list's promises: an error gives no address and can be shown;
// an address that passes the envelope check holds nothing that could add to
// an SMTP command, and reads back as itself.
inline std::string CheckAddressList(std::string_view list)
{
    const host::AddressList read = host::ReadAddressList(list);
    if (!read.error.empty()) {
        if (!read.addresses.empty())
            return "an error with addresses";
        if (HasControlOrLineEnd(read.error))
            return "an error that cannot be shown: " + read.error;
        return {};
    }
    for (const std::string& address : read.addresses) {
        if (address.empty())
            return "an empty address: the null path";
        if (!EnvelopeAddressFault(address).empty())
            continue;
        if (address.find_first_of("<>\r\n") != std::string::npos || address.size() + 2 > kMaxPathOctets)
            return "a checked address that an SMTP path cannot hold: " + address;
        const host::AddressList again = host::ReadAddressList(address);
        if (!again.error.empty() || again.addresses.size() != 1 || again.addresses.front() != address)
            return "a checked address that does not read back as itself: " + address;
    }
    return {};
}

// The scanner's verdict must not depend on how the text is cut into pieces.
inline std::string CheckScanInPieces(std::string_view text, std::uint32_t seed)
{
    MessageScanner whole;
    whole.Feed(text);
    whole.Finish();
    MessageScanner pieces;
    for (std::size_t at = 0; at < text.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = 1 + (seed >> 16) % 97;
        if (!pieces.Feed(text.substr(at, piece)))
            break;
        at += piece;
    }
    pieces.Finish();
    if (whole.Fault() != pieces.Fault() || whole.Line() != pieces.Line())
        return "the scan's verdict depends on the pieces";
    if (whole.Fault() == ScanFault::None && whole.HeaderEnd() != pieces.HeaderEnd())
        return "the header's end depends on the pieces";
    if (whole.HeaderEnd() > whole.Size())
        return "the header ends after the text";
    return {};
}

inline std::string CheckSendmailHeaderReading(std::string_view bytes)
{
    const host::MessageHeader header = host::ReadMessageHeader(bytes);
    if (header.error.empty() && header.fields.empty())
        return "a header without fields taken";
    for (const host::HeaderField& field : header.fields) {
        if (field.name.empty() || field.name.find(':') != std::string::npos)
            return "a field without a name";
        if (field.value.find_first_of("\r\n") != std::string::npos)
            return "a line end in an unfolded value";
        if (std::string problem = CheckAddressList(field.value); !problem.empty())
            return problem;
    }
    if (std::string problem = CheckAddressList(bytes.substr(0, 2000)); !problem.empty())
        return problem;
    return CheckScanInPieces(bytes, static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace mailagent::fuzzing
