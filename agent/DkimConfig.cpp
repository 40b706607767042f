#include "DkimConfig.h"

#include <algorithm>
#include <cctype>

#include "Address.h"
#include "Secrets.h"
#include "StoreFiles.h"

namespace mailagent {
namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::optional<std::string> ReadKeyFile(const std::string& path, std::string& problem)
{
    store::StoreRefusal refusal;
    if (store::IsMissing(path)) {
        problem = "\"DKIM Key File\" " + path + " does not exist";
        return std::nullopt;
    }
    if (!store::CheckSecretFile(path, refusal)) {
        problem = "\"DKIM Key File\": " + refusal.sentence;
        return std::nullopt;
    }
    std::string pem;
    if (!store::ReadSecretFile(path, kDkimKeyFileLimit, pem)) {
        problem = "\"DKIM Key File\" " + path + " cannot be read";
        return std::nullopt;
    }
    return pem;
}

void AddKey(DkimKeys& keys, const std::string& pem, const std::string& selector, const char* setting)
{
    DkimKeyLoad load = DkimKey::FromPem(pem);
    if (!load.key) {
        if (keys.problem.empty())
            keys.problem = "\"" + std::string(setting) + "\": " + std::string(DkimKeyErrorText(load.error));
        return;
    }
    keys.keys.push_back({std::move(*load.key), selector});
}

}  // namespace

DkimKeys LoadDkimKeys(const DkimSettings& settings, const std::string& sender)
{
    DkimKeys keys;
    keys.domain = !settings.domain.empty() ? settings.domain : ExtractDomain(ParseAddress(sender).second);
    if (!settings.keyFile.empty() || !settings.key.empty() || !settings.secondKey.empty())
        KeepSecretsFromDumps();
    if (!settings.keyFile.empty()) {
        std::optional<std::string> pem = ReadKeyFile(settings.keyFile, keys.problem);
        if (pem) {
            const SecretWipe wipe(*pem);
            AddKey(keys, *pem, settings.selector, kDkimKeyFileSetting);
        }
    } else if (!settings.key.empty()) {
        AddKey(keys, settings.key, settings.selector, kDkimKeySetting);
    }
    if (!settings.secondKey.empty())
        AddKey(keys, settings.secondKey, settings.secondSelector, kDkimSecondKeySetting);
    if (!keys.keys.empty() && keys.domain.empty()) {
        keys.problem = "no domain to sign for: set \"DKIM Domain\" or an address in \"Send Mail From\"";
        keys.keys.clear();
    }
    return keys;
}

bool SignsDelivery(const DkimSettings& settings, const DkimKeys& keys, bool byMailExchangers)
{
    return !keys.keys.empty() && settings.sign.value_or(byMailExchangers);
}

std::vector<DkimPublication> PublicationsOf(const DkimKeys& keys)
{
    std::vector<DkimPublication> publications;
    for (const DkimSigningKey& key : keys.keys) {
        publications.push_back(
            {key.selector, keys.domain, key.selector + "._domainkey." + keys.domain, key.key.Record()});
    }
    return publications;
}

bool AlignedWith(std::string_view fromDomain, std::string_view dkimDomain)
{
    const std::string from = Lower(fromDomain);
    const std::string signer = Lower(dkimDomain);
    if (signer.empty())
        return false;
    return from == signer || (from.size() > signer.size() && from.ends_with(signer) &&
                              from[from.size() - signer.size() - 1] == '.');
}

}  // namespace mailagent
