// The password, tokens and keys the mailer and the agent hold: each copy they own is
// wiped where it ends, and a process holding one is made non-dumpable, so
// that neither a core file nor another process of the user (ptrace,
// /proc/PID/mem) can read them.
#pragma once

#include <openssl/crypto.h>
#include <sys/prctl.h>

#include <string>

namespace mailagent {

// Overwrites every byte the string holds, its spare capacity too, and
// empties it.
inline void WipeSecret(std::string& secret)
{
    secret.resize(secret.capacity());
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Wipes `secret` however the scope that holds it ends.
class SecretWipe {
public:
    explicit SecretWipe(std::string& secret) : secret_(secret) {}
    ~SecretWipe() { WipeSecret(secret_); }
    SecretWipe(const SecretWipe&) = delete;
    SecretWipe& operator=(const SecretWipe&) = delete;

private:
    std::string& secret_;
};

// From now on the process leaves no core file and lets no other process of
// the user attach to it. Never undone: what was held may still be in memory.
inline void KeepSecretsFromDumps()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace mailagent
