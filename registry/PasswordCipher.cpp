/*
 * Seals a secret with AES-256-GCM and opens it again, loading the key from its file for each call
 * and wiping it afterwards. Seal may create the key file, while Open gives up without one. Both
 * feed the context to the cipher as authenticated data, so a caller must pass the same bytes to
 * both. A failure at any step gives nullopt without telling which step it was.
 */
#include "PasswordCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "StoreFiles.h"

namespace mailagent::store {
namespace {

constexpr std::size_t kKeySize = 32;    // AES-256
constexpr std::size_t kNonceSize = 12;  // the GCM nonce size without extra hashing
constexpr std::size_t kTagSize = 16;    // full-length GCM tag
constexpr unsigned char kSealVersion = 1;
// 1 + 12 + 16 = 29 bytes, which is also the whole sealed form of an empty text.
constexpr std::size_t kSealOverhead = 1 + kNonceSize + kTagSize;

// Wipes the key (and any clear text) when it goes out of scope.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::string bytes;
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* Bytes(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* Bytes(std::string& text)
{
    return reinterpret_cast<unsigned char*>(text.data());
}

int Length(std::size_t size)
{
    return static_cast<int>(size);
}

bool LoadKey(const std::string& path, SecretBytes& key)
{
    return ReadSecretFile(path, kKeySize, key.bytes) && key.bytes.size() == kKeySize;
}

bool LoadOrMakeKey(const std::string& path, SecretBytes& key)
{
    if (LoadKey(path, key))
        return true;
    SecretBytes fresh;
    fresh.bytes.assign(kKeySize, '\0');
    if (RAND_bytes(Bytes(fresh.bytes), Length(kKeySize)) != 1)
        return false;
    // Whoever publishes first wins; everyone then reads the one key.
    PublishNewPrivateFile(path, fresh.bytes);
    // The key is read back instead of using `fresh`, which may have lost the race; if publishing
    // left no usable file, this load fails and so does the call.
    return LoadKey(path, key);
}

}  // namespace

PasswordCipher::PasswordCipher(std::string keyPath) : keyPath_(std::move(keyPath)) {}

std::optional<std::string> PasswordCipher::Seal(std::string_view clear, std::string_view context) const
{
    SecretBytes key;
    // OpenSSL takes lengths as int, so the limit keeps even the sealed size within that range. It
    // is tested first, so an oversized text does not create a key file.
    if (clear.size() > static_cast<std::size_t>(INT32_MAX) - kSealOverhead || !LoadOrMakeKey(keyPath_, key))
        return std::nullopt;
    std::string sealed(kSealOverhead + clear.size(), '\0');
    sealed[0] = static_cast<char>(kSealVersion);
    // These pointers go into `sealed`, which must not be resized from here on. For 8 clear bytes
    // it holds 37: nonce at 1, ciphertext at 13, tag at 21.
    unsigned char* nonce = Bytes(sealed) + 1;
    unsigned char* cipherText = nonce + kNonceSize;
    unsigned char* tag = cipherText + clear.size();
    // GCM must never see the same nonce twice under one key, so each call draws a new one.
    if (RAND_bytes(nonce, Length(kNonceSize)) != 1)
        return std::nullopt;

    CipherContext cipher(EVP_CIPHER_CTX_new());
    int produced = 0;
    int finalBytes = 0;
    // The null output marks the context as authenticated data, which must go in before the clear
    // text. The tag exists only after the final step.
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.bytes), nonce) != 1 ||
        EVP_EncryptUpdate(cipher.get(), nullptr, &produced, Bytes(context), Length(context.size())) != 1 ||
        EVP_EncryptUpdate(cipher.get(), cipherText, &produced, Bytes(clear), Length(clear.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), cipherText + produced, &finalBytes) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, Length(kTagSize), tag) != 1)
        return std::nullopt;
    return sealed;
}

std::optional<std::string> PasswordCipher::Open(std::string_view sealed, std::string_view context) const
{
    // This check comes first because the subtraction for `clearSize` would wrap around on a
    // shorter input.
    if (sealed.size() < kSealOverhead || static_cast<unsigned char>(sealed[0]) != kSealVersion)
        return std::nullopt;
    SecretBytes key;
    if (!LoadKey(keyPath_, key))
        return std::nullopt;
    const unsigned char* nonce = Bytes(sealed) + 1;
    const unsigned char* cipherText = nonce + kNonceSize;
    const std::size_t clearSize = sealed.size() - kSealOverhead;
    std::string tag(sealed.substr(sealed.size() - kTagSize));

    SecretBytes clear;
    clear.bytes.assign(clearSize, '\0');
    CipherContext cipher(EVP_CIPHER_CTX_new());
    int produced = 0;
    int finalBytes = 0;
    // The final step compares the tag, so the tag must be set before it. Until then the decrypted
    // bytes are unverified, and on a mismatch they are wiped with `clear`.
    if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.bytes), nonce) != 1 ||
        EVP_DecryptUpdate(cipher.get(), nullptr, &produced, Bytes(context), Length(context.size())) != 1 ||
        EVP_DecryptUpdate(cipher.get(), Bytes(clear.bytes), &produced, cipherText, Length(clearSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, Length(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(cipher.get(), Bytes(clear.bytes) + produced, &finalBytes) != 1)
        return std::nullopt;
    return std::string(clear.bytes);
}

}  // namespace mailagent::store
