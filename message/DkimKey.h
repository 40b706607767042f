// A private key that signs DKIM signatures (RFC 6376 rsa-sha256, RFC 8463
// ed25519-sha256): read from PEM or made anew with OpenSSL's EVP, and the
// public half as the TXT record a domain publishes for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace mailagent {

enum class DkimAlgorithm { RsaSha256, Ed25519Sha256 };

// RFC 8301 forbids signing with RSA keys under 1024 bits; new keys get 2048.
inline constexpr int kDkimRsaMinimumBits = 1024;
inline constexpr int kDkimRsaNewKeyBits = 2048;

enum class DkimKeyError {
    NotPem,        // no private key could be read from the text
    UnknownType,   // a key, but neither RSA nor Ed25519
    RsaTooShort,   // an RSA key under kDkimRsaMinimumBits
};

struct DkimKeyLoad;

class DkimKey {
public:
    // The key in `pem` (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY"),
    // unencrypted; on failure the error says why.
    static DkimKeyLoad FromPem(std::string_view pem);
    // A fresh key: RSA of kDkimRsaNewKeyBits, or Ed25519. Empty only when
    // the library cannot make one.
    static std::optional<DkimKey> Generate(DkimAlgorithm algorithm);

    DkimAlgorithm Algorithm() const { return algorithm_; }
    // The private key as PKCS#8 PEM: a secret, for the settings store only.
    std::string PrivatePem() const;
    // The p= value of the key record: Base64 of the DER SubjectPublicKeyInfo
    // for RSA, of the 32 raw public key bytes for Ed25519 (RFC 8463 4.2).
    std::string PublicKeyBase64() const;
    // "v=DKIM1; k=rsa; p=..." (k=ed25519 for Ed25519).
    std::string Record() const;

    EVP_PKEY* Handle() const { return key_.get(); }

private:
    // Takes ownership of `key`.
    DkimKey(EVP_PKEY* key, DkimAlgorithm algorithm);

    std::shared_ptr<EVP_PKEY> key_;
    DkimAlgorithm algorithm_;
};

struct DkimKeyLoad {
    std::optional<DkimKey> key;
    DkimKeyError error = DkimKeyError::NotPem;  // meaningful only without a key
};

// The word a record's k= tag and a signature's a= tag carry.
std::string_view DkimKeyTypeWord(DkimAlgorithm algorithm);
std::string_view DkimAlgorithmWord(DkimAlgorithm algorithm);

// True when the key record `record` (RFC 6376 3.6.1 tags) publishes `key`:
// its p= is the key's (whitespace aside), its k= (rsa when absent) the key's
// type, and a v= present is DKIM1.
bool DkimRecordCarries(std::string_view record, const DkimKey& key);

// For people: why a key was refused.
std::string_view DkimKeyErrorText(DkimKeyError error);

}  // namespace mailagent
