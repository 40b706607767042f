/*
 * Reads, makes and writes the private keys that sign mail, and builds and checks the DNS record of
 * their public half, all through OpenSSL. FromPem and Generate hand a raw key to the private
 * constructor, which takes ownership; copies of a DkimKey then share that key. The algorithm set
 * there decides how the public half is encoded and which words name it. Record and
 * DkimRecordCarries both rely on PublicKeyBase64, so a published record is compared with the same
 * text that Record writes.
 */
#include "DkimKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Base64.h"

namespace mailagent {
namespace {

// RFC 8032: an Ed25519 public key is 32 bytes.
constexpr std::size_t kEd25519PublicKeyBytes = 32;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller frees
// it.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

// The last copy of the DkimKey to go frees the key with EVP_PKEY_free.
DkimKey::DkimKey(EVP_PKEY* key, DkimAlgorithm algorithm) : key_(key, EVP_PKEY_free), algorithm_(algorithm) {}

DkimKeyLoad DkimKey::FromPem(std::string_view pem)
{
    DkimKeyLoad load;
    // The BIO reads `pem` in place, without a copy of the secret.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // An empty passphrase callback: an encrypted key fails instead of
    // prompting on the terminal.
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; },
                                                  nullptr)
                        : nullptr;
    // Also reached when the BIO could not be made or the key is encrypted.
    if (key == nullptr) {
        load.error = DkimKeyError::NotPem;
        return load;
    }
    // Until a DkimKey takes it, `key` is a bare pointer: each branch must either hand it over or
    // free it, once.
    if (EVP_PKEY_is_a(key, "ED25519")) {
        load.key = DkimKey(key, DkimAlgorithm::Ed25519Sha256);
    } else if (EVP_PKEY_is_a(key, "RSA")) {
        if (EVP_PKEY_get_bits(key) < kDkimRsaMinimumBits) {
            EVP_PKEY_free(key);
            load.error = DkimKeyError::RsaTooShort;
            return load;
        }
        load.key = DkimKey(key, DkimAlgorithm::RsaSha256);
    } else {
        EVP_PKEY_free(key);
        load.error = DkimKeyError::UnknownType;
    }
    return load;
}

std::optional<DkimKey> DkimKey::Generate(DkimAlgorithm algorithm)
{
    // The bit count is a variadic argument that OpenSSL reads as size_t, so the cast must stay: an
    // int could be read wrongly.
    EVP_PKEY* key = algorithm == DkimAlgorithm::RsaSha256
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kDkimRsaNewKeyBits))
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr)
        return std::nullopt;
    return DkimKey(key, algorithm);
}

std::string DkimKey::PrivatePem() const
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, the form FromPem can read back. A failure gives
    // an empty string.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return BioText(bio.get());
}

std::string DkimKey::PublicKeyBase64() const
{
    std::string der;
    if (algorithm_ == DkimAlgorithm::Ed25519Sha256) {
        der.resize(kEd25519PublicKeyBytes);
        // Holds the buffer's room on the way in and the bytes written on the way out.
        std::size_t size = der.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(der.data()), &size) != 1)
            return {};
        der.resize(size);
    } else {
        // The first call, with a null target, only measures. The second writes and moves the
        // pointer it is given past the output, hence the separate `out`.
        int size = i2d_PUBKEY(key_.get(), nullptr);
        if (size <= 0)
            return {};
        der.resize(static_cast<std::size_t>(size));
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        if (i2d_PUBKEY(key_.get(), &out) != size)
            return {};
    }
    return Base64Encode(der, false);
}

std::string DkimKey::Record() const
{
    return "v=DKIM1; k=" + std::string(DkimKeyTypeWord(algorithm_)) + "; p=" + PublicKeyBase64();
}

namespace {

// Lets a Base64 value that was broken up by spaces or line breaks compare equal to the unbroken
// one.
std::string WithoutWhitespace(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            out += c;
    }
    return out;
}

// The value of `tag` in a tag list, whitespace removed; nullopt when absent.
std::optional<std::string> TagValue(std::string_view list, std::string_view tag)
{
    // The first entry with the tag wins, and tag names are case-sensitive. Each entry is cut at
    // its first "=", so Base64 padding stays in the value: "k=rsa; p=AB CD=" gives "ABCD=" for
    // "p".
    while (!list.empty()) {
        std::size_t end = list.find(';');
        std::string_view entry = list.substr(0, end);
        // The last entry may lack a semicolon; the list is then emptied to end the loop, since
        // npos + 1 would start it over.
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos && WithoutWhitespace(entry.substr(0, equals)) == tag)
            return WithoutWhitespace(entry.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace

bool DkimRecordCarries(std::string_view record, const DkimKey& key)
{
    std::optional<std::string> version = TagValue(record, "v");
    std::optional<std::string> type = TagValue(record, "k");
    std::optional<std::string> publicKey = TagValue(record, "p");
    // PublicKeyBase64 returns an empty string on failure, so without the test for empty an empty
    // p= would match a key that could not be exported. An Ed25519 key needs an explicit k=, as an
    // absent one counts as rsa.
    return (!version || *version == "DKIM1") && type.value_or("rsa") == DkimKeyTypeWord(key.Algorithm()) &&
           publicKey && !publicKey->empty() && *publicKey == key.PublicKeyBase64();
}

// Record writes this word and DkimRecordCarries compares with it, so a change here affects both.
std::string_view DkimKeyTypeWord(DkimAlgorithm algorithm)
{
    return algorithm == DkimAlgorithm::RsaSha256 ? "rsa" : "ed25519";
}

std::string_view DkimAlgorithmWord(DkimAlgorithm algorithm)
{
    return algorithm == DkimAlgorithm::RsaSha256 ? "rsa-sha256" : "ed25519-sha256";
}

std::string_view DkimKeyErrorText(DkimKeyError error)
{
    switch (error) {
    case DkimKeyError::NotPem:
        return "no unencrypted private key in PEM form";
    case DkimKeyError::UnknownType:
        return "the key is neither RSA nor Ed25519";
    case DkimKeyError::RsaTooShort:
        // The number is written out, so it must change together with kDkimRsaMinimumBits.
        return "the RSA key is shorter than 1024 bits";
    }
    return "unknown key error";
}

}  // namespace mailagent
