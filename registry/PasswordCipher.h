// Keeps the password out of the store in the clear: AES-256-GCM under a
// random key held in its own 0600 file beside the store.
//
// Sealed form: version byte, 12-byte nonce, ciphertext, 16-byte tag. The
// context (location and value name) is authenticated with it, so a sealed
// value copied to another name does not open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailagent::store {

class PasswordCipher {
public:
    explicit PasswordCipher(std::string keyPath);

    // Encrypts `clear`, making the key file on first use. Nullopt when the key
    // cannot be read or made, or the cipher fails.
    std::optional<std::string> Seal(std::string_view clear, std::string_view context) const;

    // The clear text, or nullopt when there is no usable key or `sealed` was
    // not made by Seal with this key and context (tampered, truncated, moved).
    // Never makes a key.
    std::optional<std::string> Open(std::string_view sealed, std::string_view context) const;

private:
    std::string keyPath_;
};

}  // namespace mailagent::store
