// The settings of DKIM signing: their names, defaults and the one way to read
// them. A host's settings editor shows them beside the agent's nine; the two
// keys are secrets, kept sealed as the password is.
#pragma once

#include <optional>
#include <string>

#include "Registry.h"

namespace mailagent {

// d=: empty stands for the domain of "Send Mail From".
inline constexpr const char* kDkimDomainSetting = "DKIM Domain";
// s= of the first key, and the key itself (PEM, sealed in the store).
inline constexpr const char* kDkimSelectorSetting = "DKIM Selector";
inline constexpr const char* kDkimKeySetting = "DKIM Key";
// A PEM file used in place of "DKIM Key": the user's own, readable by no
// one else.
inline constexpr const char* kDkimKeyFileSetting = "DKIM Key File";
// A second key, typically Ed25519 beside an RSA first key, under a selector
// of its own, since one name publishes one key.
inline constexpr const char* kDkimSecondSelectorSetting = "DKIM Second Selector";
inline constexpr const char* kDkimSecondKeySetting = "DKIM Second Key";
// Whether to sign; unset: sign in MX mode, not in relay mode (providers sign
// their own mail), once a key exists.
inline constexpr const char* kDkimSignSetting = "DKIM Sign";

inline constexpr const char* kDefaultDkimSelector = "mailagent";
inline constexpr const char* kDefaultDkimSecondSelector = "mailagent-ed25519";

// The values as stored; keys are PEM texts, in the clear in memory only.
struct DkimSettings {
    std::string domain;
    std::string selector;
    std::string key;
    std::string keyFile;
    std::string secondSelector;
    std::string secondKey;
    std::optional<bool> sign;  // empty when not set
};

// A boolean the store holds, or nothing when it holds none: the store
// answers the default for a missing value, so two reads with opposite
// defaults agree only on a stored one.
inline std::optional<bool> ReadStoredBool(ARegistry& store, const char* name)
{
    const bool whenTrue = store.ReadBool(name, true);
    const bool whenFalse = store.ReadBool(name, false);
    return whenTrue == whenFalse ? std::optional<bool>(whenTrue) : std::nullopt;
}

inline DkimSettings ReadDkimSettings(ARegistry& store)
{
    DkimSettings settings;
    settings.domain = store.ReadString(kDkimDomainSetting, "");
    settings.selector = store.ReadString(kDkimSelectorSetting, kDefaultDkimSelector);
    settings.key = store.ReadPassword(kDkimKeySetting, "");
    settings.keyFile = store.ReadString(kDkimKeyFileSetting, "");
    settings.secondSelector = store.ReadString(kDkimSecondSelectorSetting, kDefaultDkimSecondSelector);
    settings.secondKey = store.ReadPassword(kDkimSecondKeySetting, "");
    settings.sign = ReadStoredBool(store, kDkimSignSetting);
    return settings;
}

}  // namespace mailagent
