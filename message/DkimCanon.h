// The "relaxed" canonicalizations of RFC 6376 3.4.2 and 3.4.4, and the split
// of a message into its header fields and body that signing needs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent {

// One header field as it stands in the message: its name and the whole
// field, continuation lines included, without the CR LF that ends it.
struct HeaderField {
    std::string_view name;
    std::string_view text;
};

struct SplitMessage {
    std::vector<HeaderField> fields;
    // After the empty line that ends the header; empty when there is none.
    std::string_view body;
};

// Splits a message in CR LF form. A line that starts with a space or a tab
// continues the field before it; a line without a colon names no field and
// is skipped, as no h= entry can select it.
SplitMessage SplitHeaderAndBody(std::string_view message);

// "name:value": the name lower-cased, the value unfolded, every run of
// spaces and tabs one space, none at either end; no CR LF appended.
std::string RelaxedHeader(std::string_view field);

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the relaxed body: spaces and tabs at line ends dropped, other
// runs of them one space, empty lines at the end dropped, a missing final
// CR LF added; an empty result stays empty. Read in one pass, without a copy
// of the body. Empty only when the library fails.
std::optional<Sha256Digest> RelaxedBodyHash(std::string_view body);

// The same hash of a body handed over in pieces cut anywhere, holding no
// more than one line of it at a time.
class RelaxedBodyHasher {
public:
    RelaxedBodyHasher();
    ~RelaxedBodyHasher();
    RelaxedBodyHasher(const RelaxedBodyHasher&) = delete;
    RelaxedBodyHasher& operator=(const RelaxedBodyHasher&) = delete;

    void Add(std::string_view bytes);
    // Empty only when the library fails.
    std::optional<Sha256Digest> Finish();

private:
    struct Digest;
    std::unique_ptr<Digest> digest_;
    std::string partLine_;  // a line whose CR LF has not come yet
};

// ASCII case-insensitive equality of header field names.
bool SameFieldName(std::string_view a, std::string_view b);

}  // namespace mailagent
