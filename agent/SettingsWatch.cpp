#include "SettingsWatch.h"

#include <utility>

#include "Secrets.h"

namespace mailagent {

StoredSecretsWipe::~StoredSecretsWipe()
{
    WipeSecret(read_.mail.password);
    WipeSecret(read_.signing.key);
    WipeSecret(read_.signing.secondKey);
}

std::optional<StoredSettings> SettingsWatch::Read()
{
    // As the agent has always read them: the store is made when missing.
    StorePtr opened(Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr));
    if (!opened)
        return std::nullopt;
    StoredSettings read;
    std::int64_t version = -1;
    {
        const Registry::Snapshot snapshot(*opened);
        read.mail = ReadMailSettings(*opened);
        read.signing = ReadDkimSettings(*opened);
        // Without a snapshot the reads went one by one: the next look counts
        // as a change, so that they are made again.
        version = snapshot.Version();
    }
    std::lock_guard lock(mutex_);
    store_ = std::move(opened);
    version_ = version;
    return read;
}

bool SettingsWatch::Changed()
{
    std::lock_guard lock(mutex_);
    if (!store_)
        return false;
    const std::int64_t now = store_->DataVersion();
    if (now < 0 || now == version_)
        return false;
    version_ = now;
    return true;
}

}  // namespace mailagent
