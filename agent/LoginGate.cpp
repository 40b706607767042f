/*
 * Holds back logins after a refusal and lets sessions through one at a time until a login has
 * passed. Share turns the settings into a salted digest, and Refused writes the time and that
 * digest to the hold file. Held and HeldUntil take the later of this process's own refusal and the
 * file's, counting the file only when its digest matches. The state is guarded by one mutex, and
 * the file is read and written under it too.
 */
#include "LoginGate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "Secrets.h"

namespace mailagent {

namespace {

constexpr const char* kHoldName = "/login.hold";
constexpr const char* kSaltName = "/login.salt";
constexpr std::size_t kSaltBytes = 16;

std::string Hex(const unsigned char* bytes, std::size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xf]);
    }
    return text;
}

// Returns at most 256 bytes, and an empty string for a missing, empty or unreadable file alike, so
// callers check the content. A hold note fits easily: a ten-digit time, a space, 64 hex digits and
// a newline make 76 bytes.
std::string ReadSmallFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Whole, or not at all: written beside and renamed into place.
bool WriteSmallFile(const std::string& path, const std::string& text)
{
    const std::string partial = path + ".new";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written && std::rename(partial.c_str(), path.c_str()) == 0;
}

// The folder's salt, made once, so that the digest of a password cannot be
// looked up in a table made for all.
std::string Salt(const std::string& folder)
{
    std::string salt = ReadSmallFile(folder + kSaltName);
    // 16 bytes make 32 hex digits; a file of another length is replaced with a fresh salt.
    if (salt.size() == 2 * kSaltBytes)
        return salt;
    std::array<unsigned char, kSaltBytes> fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
        return {};
    salt = Hex(fresh.data(), fresh.size());
    // A salt that could not be stored is not used, since other processes could not make the same
    // digest with it.
    return WriteSmallFile(folder + kSaltName, salt) ? salt : std::string();
}

// What a login is refused for: the server, the user and the secret.
std::string Fingerprint(const std::string& salt, const MailSettings& settings)
{
    std::string material = salt;
    // The NUL after each part keeps the boundaries in the digest, so "ab" and "c" differ from "a"
    // and "bc".
    for (const std::string& part : {settings.serverName, std::to_string(settings.serverPort),
                                    std::to_string(settings.authType), settings.userName, settings.password,
                                    settings.passwordCommand})
        material.append(part).push_back('\0');
    const SecretWipe wipe(material);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(material.data(), material.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        return {};
    return Hex(digest.data(), size);
}

}  // namespace

// Leaves the hold file and a turn in progress alone. An old note stops counting once Share sets a
// different fingerprint.
void LoginGate::Reset()
{
    std::lock_guard lock(mutex_);
    refusedAt_ = 0;
    passed_ = false;
}

void LoginGate::Share(const std::string& folder, const MailSettings& settings)
{
    const std::string salt = folder.empty() ? std::string() : Salt(folder);
    const std::string fingerprint = salt.empty() ? std::string() : Fingerprint(salt, settings);
    std::lock_guard lock(mutex_);
    fingerprint_ = fingerprint;
    // Without a salt or digest the path stays empty, which makes Refused and RefusedAtLocked work
    // from memory alone.
    holdPath_ = fingerprint.empty() ? std::string() : folder + kHoldName;
}

void LoginGate::Refused()
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    refusedAt_ = now;
    passed_ = false;
    // Only a note for the others: this process holds its logins either way.
    if (!holdPath_.empty())
        WriteSmallFile(holdPath_, std::to_string(now) + " " + fingerprint_ + "\n");
}

std::time_t LoginGate::RefusedAtLocked() const
{
    if (holdPath_.empty())
        return refusedAt_;
    const std::string text = ReadSmallFile(holdPath_);
    const std::size_t space = text.find(' ');
    std::time_t shared = 0;
    // A note for other settings, or one that does not parse, falls back to this process's own
    // refusal.
    if (space == std::string::npos || text.compare(space + 1, fingerprint_.size(), fingerprint_) != 0 ||
        std::from_chars(text.data(), text.data() + space, shared).ec != std::errc{})
        return refusedAt_;
    return std::max(refusedAt_, shared);
}

bool LoginGate::Held() const
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    const std::time_t refusedAt = RefusedAtLocked();
    // A refusal at 1000 holds until 1599; at 1600 the next login may go.
    return refusedAt != 0 && now - refusedAt < kLoginRetryWaitSeconds;
}

std::time_t LoginGate::HeldUntil() const
{
    const std::time_t now = clock_.Now();
    std::lock_guard lock(mutex_);
    const std::time_t refusedAt = RefusedAtLocked();
    if (refusedAt == 0 || now - refusedAt >= kLoginRetryWaitSeconds)
        return 0;
    return refusedAt + kLoginRetryWaitSeconds;
}

bool LoginGate::TakeTurn(bool& taken)
{
    taken = false;
    std::lock_guard lock(mutex_);
    // True with `taken` still false: the caller holds no turn and must not call EndTurn.
    if (passed_)
        return true;
    if (turnTaken_)
        return false;
    turnTaken_ = taken = true;
    return true;
}

void LoginGate::EndTurn()
{
    std::lock_guard lock(mutex_);
    turnTaken_ = false;
}

void LoginGate::Passed()
{
    std::lock_guard lock(mutex_);
    passed_ = true;
}

}  // namespace mailagent
