#include "SettingsWatch.h"

#include "AgentSettings.h"

namespace mailagent {

SettingsWatch::~SettingsWatch()
{
    if (store_ != nullptr)
        Object::Destruct(store_);
}

void SettingsWatch::Begin()
{
    std::lock_guard lock(mutex_);
    if (store_ == nullptr)
        // As the agent reads them: the store is made when missing.
        store_ = Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr);
    version_ = store_ != nullptr ? store_->DataVersion() : -1;
}

bool SettingsWatch::Changed()
{
    std::lock_guard lock(mutex_);
    if (store_ == nullptr)
        return false;
    const std::int64_t now = store_->DataVersion();
    if (now < 0 || now == version_)
        return false;
    version_ = now;
    return true;
}

}  // namespace mailagent
