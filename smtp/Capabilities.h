// What a server offers, read once from its EHLO reply (RFC 5321 4.1.1.1):
// after the code, each line is a keyword and its parameters, separated by
// spaces. Keywords are compared without regard to letter case; a keyword
// this client does not know is kept as it came, so that a caller can show
// it. Read again after STARTTLS: only the offer made inside TLS counts
// (RFC 3207 4.2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SmtpReply.h"

namespace mailagent {

// The extensions the client acts on or may act on.
enum class Extension : std::uint8_t {
    Size,                 // RFC 1870, with the largest message in bytes
    Auth,                 // RFC 4954, with the SASL mechanisms
    Pipelining,           // RFC 2920
    StartTls,             // RFC 3207
    EightBitMime,         // RFC 6152
    SmtpUtf8,             // RFC 6531
    Dsn,                  // RFC 3461
    EnhancedStatusCodes,  // RFC 2034
    Chunking,             // RFC 3030
};

// One line of the reply after its code.
struct Offer {
    std::string keyword;                  // upper case
    std::vector<std::string> parameters;  // as sent
    std::string line;                     // the line without its code, printable
};

class Capabilities {
public:
    Capabilities() = default;
    // Nothing is offered unless the reply is a 250 (a refused EHLO offers nothing).
    static Capabilities FromEhloReply(const Reply& reply);
    // The text of a reply whose code was 250, line by line.
    static Capabilities FromEhloText(std::string_view text);

    bool Offers(Extension extension) const;
    // SIZE's number; none when SIZE is not offered or names no limit (0).
    std::optional<std::uint64_t> SizeLimit() const;
    // AUTH's mechanisms, upper case; also those of the old "AUTH=" form.
    const std::vector<std::string>& AuthMechanisms() const { return mechanisms_; }
    bool OffersMechanism(std::string_view mechanism) const;
    // Every line after the first (which names the server), as the server sent it.
    const std::vector<std::string>& OfferLines() const { return lines_; }
    const std::vector<Offer>& Offers() const { return offers_; }

private:
    const Offer* Find(std::string_view keyword) const;

    // The first line too: a server that answers in one line may put its
    // offer there, and a host name is never taken for a keyword it is not.
    std::vector<Offer> offers_;
    std::vector<std::string> mechanisms_;
    std::vector<std::string> lines_;
};

// The keyword of an extension, as a server writes it.
std::string_view KeywordOf(Extension extension);

}  // namespace mailagent
