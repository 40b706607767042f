/*
 * Builds DKIM-Signature fields for a mail message and puts them in front of it. Signing from text
 * and signing from a source read in chunks both end in SignatureFields, which takes the split
 * header and the body digest. It fixes the h= list and the canonical header text once, then
 * SignatureField writes, signs and finishes one field per key. Failure travels up as nullopt, and
 * the last step turns it into an unsigned message. FromDomain stands apart and reads the domain of
 * the From address.
 */
#include "DkimSigner.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "Address.h"
#include "Base64.h"
#include "DkimCanon.h"

namespace mailagent {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature";
constexpr std::string_view kFold = "\r\n ";
constexpr std::string_view kCrLf = "\r\n";
// The column after a fold's leading space.
constexpr std::size_t kFoldIndent = kFold.size() - kCrLf.size();

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// A header field written piece by piece, folded before a piece that would
// pass kDkimFoldColumns.
class FoldedField {
public:
    explicit FoldedField(std::string_view name) : text_(name), column_(name.size() + 1) { text_ += ':'; }

    // A piece that is not split; after a space unless it continues the one
    // before. A fold takes the place of the space.
    void Add(std::string_view piece, bool afterSpace)
    {
        std::size_t needed = piece.size() + (afterSpace ? 1 : 0);
        // The second test stops a fold right after a fold, so a piece longer than a line runs past
        // the limit instead. At column 76 a four-character piece after a space needs 5, and 81
        // passes 78, so it starts the next line at column 1 and ends at 5.
        if (column_ + needed > kDkimFoldColumns && column_ > kFoldIndent) {
            Fold();
        } else if (afterSpace) {
            text_ += ' ';
            ++column_;
        }
        text_ += piece;
        column_ += piece.size();
    }

    // Base64 text, which may be folded anywhere (RFC 6376 3.5: FWS is
    // allowed between its characters).
    void AddBase64(std::string_view text)
    {
        while (!text.empty()) {
            // Add can leave the column at or past the limit, and the subtraction below would then
            // give zero or wrap around. After a fold the column is 1, so there is room for 77
            // characters and the loop moves on.
            if (column_ >= kDkimFoldColumns)
                Fold();
            std::size_t take = std::min(kDkimFoldColumns - column_, text.size());
            text_ += text.substr(0, take);
            column_ += take;
            text.remove_prefix(take);
        }
    }

    const std::string& Text() const { return text_; }

private:
    void Fold()
    {
        text_ += kFold;
        column_ = kFoldIndent;
    }

    std::string text_;
    std::size_t column_;
};

std::size_t CountFields(const SplitMessage& split, std::string_view name)
{
    return static_cast<std::size_t>(std::count_if(split.fields.begin(), split.fields.end(),
                                                  [&](const HeaderField& f) { return SameFieldName(f.name, name); }));
}

std::vector<std::string_view> SignedNames(const SplitMessage& split)
{
    std::vector<std::string_view> names;
    for (std::string_view name : kDkimSignedFields) {
        std::size_t count = CountFields(split, name) + (name == "from" ? 1 : 0);
        names.insert(names.end(), count, name);
    }
    return names;
}

// RFC 6376 5.4.2: each name takes the last instance not taken yet, from the
// bottom of the header up; a name with none left adds nothing.
std::string CanonicalHeaders(const SplitMessage& split, const std::vector<std::string_view>& names)
{
    std::vector<bool> taken(split.fields.size(), false);
    std::string out;
    for (std::string_view name : names) {
        for (std::size_t i = split.fields.size(); i-- > 0;) {
            // With one From field and the name listed twice, the first pass takes the field and
            // the second finds it taken and adds nothing. Output follows the order of names, which
            // must match h= for a verifier to rebuild the same bytes.
            if (!taken[i] && SameFieldName(split.fields[i].name, name)) {
                taken[i] = true;
                out += RelaxedHeader(split.fields[i].text);
                out += kCrLf;
                break;
            }
        }
    }
    return out;
}

std::optional<std::string> Sha256(std::string_view data)
{
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(),
                   nullptr) != 1)
        return std::nullopt;
    digest.resize(size);
    return digest;
}

// rsa-sha256 signs the data with SHA-256 and PKCS#1 v1.5; ed25519-sha256
// signs the SHA-256 of the data with pure Ed25519 (RFC 8463 3).
std::optional<std::string> Sign(const DkimKey& key, std::string_view data)
{
    // Declared out here because data is pointed at it below and must stay valid until the signing
    // calls.
    std::string hashed;
    const EVP_MD* digest = EVP_sha256();
    if (key.Algorithm() == DkimAlgorithm::Ed25519Sha256) {
        std::optional<std::string> hash = Sha256(data);
        if (!hash)
            return std::nullopt;
        hashed = std::move(*hash);
        data = hashed;
        digest = nullptr;
    }
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key.Handle()) != 1)
        return std::nullopt;
    auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t size = 0;
    // With no output buffer the call gives the most bytes the signature can take; the second call
    // signs and sets the true size, to which the string is then cut.
    if (EVP_DigestSign(context.get(), nullptr, &size, in, data.size()) != 1)
        return std::nullopt;
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, in, data.size()) != 1)
        return std::nullopt;
    signature.resize(size);
    return signature;
}

std::optional<std::string> SignatureField(const DkimSigningKey& signing, std::string_view domain, std::int64_t unixTime,
                                          const std::vector<std::string_view>& names, const std::string& headers,
                                          const std::string& bodyHash)
{
    const DkimKey& key = signing.key;
    FoldedField field(kFieldName);
    field.Add("v=1;", true);
    field.Add("a=" + std::string(DkimAlgorithmWord(key.Algorithm())) + ";", true);
    field.Add("c=relaxed/relaxed;", true);
    field.Add("d=" + std::string(domain) + ";", true);
    field.Add("s=" + signing.selector + ";", true);
    field.Add("t=" + std::to_string(unixTime) + ";", true);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each name is a piece of its own so that the field can fold between names: from, from, to
        // is written as h=from:from:to;. The list has at least one entry, since SignedNames counts
        // From once more than it occurs.
        std::string piece = (i == 0 ? "h=" : "") + std::string(names[i]) + (i + 1 < names.size() ? ":" : ";");
        field.Add(piece, i == 0);
    }
    field.Add("bh=", true);
    field.AddBase64(bodyHash);
    field.Add(";", false);
    field.Add("b=", true);
    // The signature covers its own field with b= empty, last and without
    // its CR LF (RFC 6376 3.7).
    std::optional<std::string> signature = Sign(key, headers + RelaxedHeader(field.Text()));
    if (!signature)
        return std::nullopt;
    // Added after signing, so the signed text ended at b=. Folds made here don't affect the check,
    // as a verifier removes the value of b= first.
    field.AddBase64(Base64Encode(*signature, false));
    return field.Text() + std::string(kCrLf);
}

// Collects the header of a message read in pieces, up to and with the
// empty line that ends it, and hands everything after it to the hasher.
class HeaderAndBodyPass {
public:
    void Add(std::string_view bytes)
    {
        if (inBody_) {
            body_.Add(bytes);
            return;
        }
        // The blank line may be split between two chunks, so the search backs up three bytes: with
        // \r\n\r at the end of one and \n at the start of the next it is still found. Older bytes
        // needn't be searched again.
        const std::size_t searchFrom = header_.size() < 3 ? 0 : header_.size() - 3;
        header_.append(bytes);
        // A message that opens with CR LF has no header fields. That case is marked by 0, which
        // the search can't return here, as a match at 0 would itself start with CR LF.
        const std::size_t blank = header_.starts_with(kCrLf) ? 0 : header_.find("\r\n\r\n", searchFrom);
        if (blank == std::string::npos)
            return;
        const std::size_t bodyStart = blank == 0 ? kCrLf.size() : blank + 2 * kCrLf.size();
        inBody_ = true;
        // This view points into header_, so it must be hashed before the resize drops those bytes.
        body_.Add(std::string_view(header_).substr(bodyStart));
        header_.resize(bodyStart);
    }

    const std::string& Header() const { return header_; }
    std::optional<Sha256Digest> BodyHash() { return body_.Finish(); }

private:
    std::string header_;
    bool inBody_ = false;
    RelaxedBodyHasher body_;
};

std::optional<std::string> SignatureFields(const SplitMessage& split, std::optional<Sha256Digest> bodyDigest,
                                           std::string_view domain, const std::vector<DkimSigningKey>& keys,
                                           std::int64_t unixTime)
{
    if (!bodyDigest)
        return std::nullopt;
    std::string bodyHash = Base64Encode(
        std::string_view(reinterpret_cast<const char*>(bodyDigest->data()), bodyDigest->size()), false);
    std::vector<std::string_view> names = SignedNames(split);
    std::string headers = CanonicalHeaders(split, names);

    std::vector<const DkimSigningKey*> ordered;
    for (const DkimSigningKey& key : keys)
        ordered.push_back(&key);
    std::stable_sort(ordered.begin(), ordered.end(), [](const DkimSigningKey* a, const DkimSigningKey* b) {
        return a->key.Algorithm() == DkimAlgorithm::RsaSha256 && b->key.Algorithm() != DkimAlgorithm::RsaSha256;
    });
    std::string fields;
    for (const DkimSigningKey* key : ordered) {
        std::optional<std::string> field = SignatureField(*key, domain, unixTime, names, headers, bodyHash);
        // One failing key drops the fields already made for the others. An empty key list, by
        // contrast, gives an empty string and not nullopt.
        if (!field)
            return std::nullopt;
        fields += *field;
    }
    return fields;
}

}  // namespace

std::optional<std::string> DkimSignatureFields(std::string_view message, std::string_view domain,
                                               const std::vector<DkimSigningKey>& keys, std::int64_t unixTime)
{
    const SplitMessage split = SplitHeaderAndBody(message);
    return SignatureFields(split, RelaxedBodyHash(split.body), domain, keys, unixTime);
}

std::optional<std::string> DkimSignatureFields(MessageSource& message, std::string_view domain,
                                               const std::vector<DkimSigningKey>& keys, std::int64_t unixTime)
{
    message.Restart();
    HeaderAndBodyPass pass;
    std::string chunk(kSourceChunkInputBytes, '\0');
    while (const std::size_t count = message.Read(chunk.data(), chunk.size()))
        pass.Add(std::string_view(chunk.data(), count));
    // The loop can end on a fault as well as at the end of the message, so this test must come
    // before the hash of a partial body is used.
    if (message.Problem().fault != SourceFault::None)
        return std::nullopt;
    return SignatureFields(SplitHeaderAndBody(pass.Header()), pass.BodyHash(), domain, keys, unixTime);
}

std::string SignedMessage(std::string_view message, const DkimSigning& signing)
{
    std::optional<std::string> fields = DkimSignatureFields(message, signing.domain, signing.keys, signing.unixTime);
    std::string text = fields.value_or(std::string());
    text += message;
    return text;
}

void SignSource(MessageSource& message, const DkimSigning& signing)
{
    std::optional<std::string> fields =
        DkimSignatureFields(message, signing.domain, signing.keys, signing.unixTime);
    // A nullopt may mean a source fault or a key that can't sign. In the second case the source
    // can still be sent, but it has to be restarted because signing read it to the end.
    if (message.Problem().fault != SourceFault::None)
        return;
    if (fields)
        message.Prepend(std::move(*fields));
    else
        message.Restart();
}

std::string FromDomain(std::string_view message)
{
    for (const HeaderField& field : SplitHeaderAndBody(message).fields) {
        if (!SameFieldName(field.name, "from"))
            continue;
        std::string value;
        // Unfolds the value by dropping CR and LF and keeping the space after them. Without a
        // colon find gives npos, and adding 1 wraps to 0, so the whole text is used.
        for (char c : field.text.substr(field.text.find(':') + 1)) {
            if (c != '\r' && c != '\n')
                value += c;
        }
        const std::size_t first = value.find_first_not_of(" \t");
        const std::size_t last = value.find_last_not_of(" \t");
        return first == std::string::npos ? std::string()
                                          : ExtractDomain(ParseAddress(value.substr(first, last - first + 1)).second);
    }
    return {};
}

}  // namespace mailagent
