/*
 * Moves the page's values between the store and PageSettings. Reading copies a MailSettings field
 * by field; writing goes straight to the store, one setting at a time.
 */
#include "PageSettings.h"

#include "Registry.h"

namespace mailagent {

PageSettings ReadPageSettings(ARegistry& store)
{
    const MailSettings read = ReadMailSettings(store);
    // Filled by position, so this list must follow the member order of PageSettings; port and
    // expiry are both 32-bit integers, and swapping them would still compile.
    return {read.serverName, read.serverPort, read.expirationHours, read.sender,         read.useMailer,
            read.authType,   read.userName,   read.password,        read.failureNotices};
}

void WritePageSettings(ARegistry& store, const PageSettings& settings)
{
    // Empty strings are written rather than the two writes skipped, so they replace credentials
    // stored earlier.
    const bool withCredentials = AuthMethodOf(settings.authType) != AuthMethod::None;
    const std::string userName = withCredentials ? settings.userName : std::string();
    const std::string password = withCredentials ? settings.password : std::string();

    store.WriteString(kServerNameSetting, settings.serverName.c_str());
    store.WriteInt(kServerPortSetting, settings.port);
    store.WriteInt(kExpirationSetting, settings.expiryHours);
    store.WriteString(kSenderSetting, settings.sendMailFrom.c_str());
    store.WriteBool(kUseMailerSetting, settings.useSendMailer);
    store.WriteInt(kAuthTypeSetting, settings.authType);
    store.WriteString(kUserNameSetting, userName.c_str());
    store.WritePassword(kPasswordSetting, password.c_str());
    store.WriteBool(kFailureNoticesSetting, settings.failureNotices);
}

}  // namespace mailagent
