/*
 * Turns the DKIM settings into signing keys and answers what delivery needs to know about them.
 * LoadDkimKeys gathers the keys and the domain into one DkimKeys, which SignsDelivery and
 * PublicationsOf then read. A key that cannot be used is left out and explained in `problem`, so
 * an empty key list means no signing, while a problem beside a loaded key does not stop it.
 */
#include "DkimConfig.h"

#include <algorithm>
#include <cctype>

#include "Address.h"
#include "MailSettings.h"
#include "Secrets.h"
#include "StoreFiles.h"

namespace mailagent {
namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::optional<std::string> ReadKeyFile(const std::string& path, std::string& problem)
{
    store::StoreRefusal refusal;
    // Asked before the permission check, so that a missing file gets its own wording.
    if (store::IsMissing(path)) {
        problem = "\"DKIM Key File\" " + path + " does not exist";
        return std::nullopt;
    }
    if (!store::CheckSecretFile(path, refusal)) {
        // The store's own advice speaks of its password; a key that others
        // could read is spent as well.
        problem = refusal.kind == store::StoreRefusal::Kind::NotPrivate
                      ? "\"DKIM Key File\" " + path + " " + store::kPathNotPrivate +
                            ": it must be your own file that no one else can read or change (chmod 600), and a key "
                            "others could read should be replaced"
                      : "\"DKIM Key File\": " + refusal.sentence;
        return std::nullopt;
    }
    std::string pem;
    if (!store::ReadSecretFile(path, kDkimKeyFileLimit, pem)) {
        problem = "\"DKIM Key File\" " + path + " cannot be read";
        return std::nullopt;
    }
    return pem;
}

// RFC 6376 3.5: d= is a domain name and s= one or more labels of one;
// nothing else may reach the header field.
bool IsDomainName(std::string_view name)
{
    constexpr std::size_t kMaxLabel = 63;
    std::size_t label = 0;
    for (char c : name) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            // An empty label is refused: ".a" and "a..b" both stop here.
            if (label == 0)
                return false;
            label = 0;
        } else if (letterOrDigit || c == '-' || c == '_') {
            if (++label > kMaxLabel)
                return false;
        } else {
            return false;
        }
    }
    // Still 0 for an empty name or one ending in a dot, so "example.org." is refused too.
    return label != 0;
}

// Only the first problem is kept: a bad second key does not hide what was wrong with the first,
// and neither keeps the other from loading.
void AddKey(DkimKeys& keys, const std::string& pem, const std::string& selector, const char* setting)
{
    if (!IsDomainName(selector)) {
        if (keys.problem.empty())
            keys.problem = "the selector of \"" + std::string(setting) + "\" is not a name a record can have";
        return;
    }
    DkimKeyLoad load = DkimKey::FromPem(pem);
    if (!load.key) {
        if (keys.problem.empty())
            keys.problem = "\"" + std::string(setting) + "\": " + std::string(DkimKeyErrorText(load.error));
        return;
    }
    keys.keys.push_back({std::move(*load.key), selector});
}

}  // namespace

std::string DkimUnusableText(const std::string& problem)
{
    const bool ended = !problem.empty() && problem.back() == '.';
    return "Mail Transport Agent: DKIM signing is off: " + problem + (ended ? "" : ".");
}

std::string FromNotAlignedText(std::uint32_t id, const std::string& fromDomain, const std::string& dkimDomain)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": its From domain \"" + fromDomain +
           "\" is not \"" + dkimDomain + "\" (\"DKIM Domain\") nor below it, so receivers applying DMARC will not "
           "count the signature.";
}

DkimKeys LoadDkimKeys(const DkimSettings& settings, const std::string& sender)
{
    DkimKeys keys;
    keys.domain = !settings.domain.empty() ? settings.domain : ExtractDomain(ParseAddress(sender).second);
    if (!settings.keyFile.empty() || !settings.key.empty() || !settings.secondKey.empty())
        KeepSecretsFromDumps();
    // A key file takes precedence: the key setting is not tried even when the file cannot be used.
    if (!settings.keyFile.empty()) {
        std::optional<std::string> pem = ReadKeyFile(settings.keyFile, keys.problem);
        if (pem) {
            // Wipes the file's text at the end of this block, after AddKey has parsed it.
            const SecretWipe wipe(*pem);
            AddKey(keys, *pem, settings.selector, kDkimKeyFileSetting);
        }
    } else if (!settings.key.empty()) {
        AddKey(keys, settings.key, settings.selector, kDkimKeySetting);
    }
    if (!settings.secondKey.empty())
        AddKey(keys, settings.secondKey, settings.secondSelector, kDkimSecondKeySetting);
    // Checked only once a key has loaded, so that a key's own problem is not replaced when there
    // is nothing to sign with. A bad domain drops both keys.
    if (!keys.keys.empty() && !IsDomainName(keys.domain)) {
        keys.problem = keys.domain.empty() ? "no domain to sign for: set \"DKIM Domain\" or an address in \"Send Mail From\""
                                           : "\"" + keys.domain + "\" is not a domain name to sign for";
        keys.keys.clear();
    }
    return keys;
}

bool SignsDelivery(const DkimSettings& settings, const DkimKeys& keys, bool byMailExchangers)
{
    // An explicit setting wins either way; unset, only mail going straight to the exchangers is
    // signed.
    return !keys.keys.empty() && settings.sign.value_or(byMailExchangers);
}

std::vector<DkimPublication> PublicationsOf(const DkimKeys& keys)
{
    std::vector<DkimPublication> publications;
    for (const DkimSigningKey& key : keys.keys) {
        // Selector "s1" and domain "example.org" give the record name "s1._domainkey.example.org".
        publications.push_back(
            {key.selector, keys.domain, key.selector + "._domainkey." + keys.domain, key.key.Record()});
    }
    return publications;
}

bool AlignedWith(std::string_view fromDomain, std::string_view dkimDomain)
{
    const std::string from = Lower(fromDomain);
    const std::string signer = Lower(dkimDomain);
    // Every string ends with an empty one, so without this "example.org." would pass as aligned.
    if (signer.empty())
        return false;
    // The dot must stand just before the suffix: for "mail.example.org" under "example.org" it is
    // at 16 - 11 - 1 = 4, while "badexample.org" has a 'd' at 2 and fails. The size test keeps
    // that index from wrapping below zero.
    return from == signer || (from.size() > signer.size() && from.ends_with(signer) &&
                              from[from.size() - signer.size() - 1] == '.');
}

}  // namespace mailagent
