// The DKIM keys the settings name, read and checked once per Init, and
// whether delivery signs with them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DkimService.h"
#include "DkimSettings.h"
#include "DkimSigner.h"

namespace mailagent {

// Key files are a few kilobytes; anything longer is not one.
inline constexpr std::size_t kDkimKeyFileLimit = 64 * 1024;

struct DkimKeys {
    std::string domain;                 // d=
    std::vector<DkimSigningKey> keys;   // first key first
    // Why a configured key cannot be used, for people; no key material.
    std::string problem;
};

// The keys `settings` name: "DKIM Key File" when set (a private file of the
// user's, see CheckSecretFile), else the sealed "DKIM Key"; then the second
// key. The domain is "DKIM Domain", else the domain of `sender` ("Send Mail
// From"). A key that is configured but cannot be used fills `problem` and
// is left out.
DkimKeys LoadDkimKeys(const DkimSettings& settings, const std::string& sender);

// "DKIM Sign" when set; else on when mail goes by MX, off through a relay.
// Never without a key.
bool SignsDelivery(const DkimSettings& settings, const DkimKeys& keys, bool byMailExchangers);

// What to publish for each key.
std::vector<DkimPublication> PublicationsOf(const DkimKeys& keys);

// True when `fromDomain` is `dkimDomain` or a subdomain of it, ASCII case
// aside: the relaxed alignment DMARC asks for.
bool AlignedWith(std::string_view fromDomain, std::string_view dkimDomain);

// Log texts: a configured key that cannot be used at Init (severity 3), and
// a message whose From DMARC will not find aligned (severity 2).
std::string DkimUnusableText(const std::string& problem);
std::string FromNotAlignedText(std::uint32_t id, const std::string& fromDomain, const std::string& dkimDomain);

}  // namespace mailagent
