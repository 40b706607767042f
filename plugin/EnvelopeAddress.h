// Whether an address can stand in an SMTP path as RFC 5321 section 4.1.2
// writes one (MAIL FROM:<...>, RCPT TO:<...>): a host checks what it reads
// before it queues a message, and the agent's Spool checks again, so that
// no address can add parameters to a command or vanish into the null path.
// Bytes from 0x80 up are taken as the UTF-8 of an international address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mailagent {

// RFC 5321 section 4.5.3.1.
inline constexpr std::size_t kMaxLocalPartOctets = 64;
inline constexpr std::size_t kMaxDomainOctets = 255;
inline constexpr std::size_t kMaxPathOctets = 256;  // the angle brackets included

namespace envelope_detail {

inline bool IsAtext(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z') || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

inline bool IsDotString(std::string_view text)
{
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
        return false;
    for (const char c : text)
        if (c != '.' && !IsAtext(c))
            return false;
    return true;
}

// A quoted string whose pairs and text are all printable.
inline bool IsQuotedString(std::string_view text)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    for (std::size_t at = 1; at + 1 < text.size(); ++at) {
        if (text[at] == '"')
            return false;
        if (text[at] == '\\' && ++at + 1 >= text.size())
            return false;
    }
    return true;
}

inline bool IsDomainByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z') || c == '-' || c == '.' || c == '_';
}

inline bool IsDomain(std::string_view domain)
{
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']')
        return domain.substr(1, domain.size() - 2).find_first_of("[]\\ ") == std::string_view::npos;
    if (domain.empty() || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos)
        return false;
    for (const char c : domain)
        if (!IsDomainByte(c))
            return false;
    return true;
}

// Where the domain starts: after the last '@' outside a quoted string.
inline std::size_t DomainAt(std::string_view address)
{
    std::size_t at = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (quoted && address[i] == '\\')
            ++i;
        else if (address[i] == '"')
            quoted = !quoted;
        else if (!quoted && address[i] == '@')
            at = i;
    }
    return at;
}

inline bool HasSpaceOutsideQuotes(std::string_view address)
{
    bool quoted = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (quoted && address[i] == '\\')
            ++i;
        else if (address[i] == '"')
            quoted = !quoted;
        else if (!quoted && (address[i] == ' ' || address[i] == '\t'))
            return true;
    }
    return false;
}

}  // namespace envelope_detail

// Why `address` (the text inside the angle brackets; a local part alone is
// a local mailbox) cannot go into an SMTP path; empty when it can.
inline std::string EnvelopeAddressFault(std::string_view address)
{
    using namespace envelope_detail;
    if (address.empty())
        return "it is empty";
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return "it holds a control character";
    }
    if (address.find_first_of("<>") != std::string_view::npos)
        return "it holds an angle bracket";
    if (HasSpaceOutsideQuotes(address))
        return "it holds a space outside quotes";
    const std::size_t at = DomainAt(address);
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
    if (local.size() > kMaxLocalPartOctets)
        return "its local part is longer than " + std::to_string(kMaxLocalPartOctets) + " octets";
    if (domain.size() > kMaxDomainOctets)
        return "its domain is longer than " + std::to_string(kMaxDomainOctets) + " octets";
    if (address.size() + 2 > kMaxPathOctets)
        return "it is longer than the " + std::to_string(kMaxPathOctets - 2) + " octets an SMTP path holds";
    if (!IsDotString(local) && !IsQuotedString(local))
        return "its local part is neither a dot-atom nor a quoted string";
    if (at != std::string_view::npos && !IsDomain(domain))
        return "its domain is no host name or address literal";
    return {};
}

}  // namespace mailagent
