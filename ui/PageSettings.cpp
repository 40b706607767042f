#include "PageSettings.h"

#include "Registry.h"

namespace mailagent {
namespace {

constexpr const char* kServerName = "Server Name";
constexpr const char* kServerPort = "Server Port";
constexpr const char* kExpiration = "Message Expiration";
constexpr const char* kSendMailFrom = "Send Mail From";
constexpr const char* kUseSendMailer = "Use Send Mailer";
constexpr const char* kAuthenticationType = "Authentication Type";
constexpr const char* kUserName = "User Name";
constexpr const char* kPassword = "Password";

constexpr std::int32_t kAuthNone = 0;

}  // namespace

PageSettings ReadPageSettings(ARegistry& store)
{
    PageSettings settings;
    settings.serverName = store.ReadString(kServerName, kDefaultPageServerName);
    settings.port = store.ReadInt(kServerPort, kDefaultPagePort);
    settings.expiryHours = store.ReadInt(kExpiration, kDefaultPageExpiryHours);
    settings.sendMailFrom = store.ReadString(kSendMailFrom, kDefaultPageSender);
    settings.useSendMailer = store.ReadBool(kUseSendMailer, false);
    settings.authType = store.ReadInt(kAuthenticationType, kAuthNone);
    settings.userName = store.ReadString(kUserName, "");
    settings.password = store.ReadPassword(kPassword, "");
    return settings;
}

void WritePageSettings(ARegistry& store, const PageSettings& settings)
{
    const bool withCredentials = settings.authType != kAuthNone;
    const std::string userName = withCredentials ? settings.userName : std::string();
    const std::string password = withCredentials ? settings.password : std::string();

    store.WriteString(kServerName, settings.serverName.c_str());
    store.WriteInt(kServerPort, settings.port);
    store.WriteInt(kExpiration, settings.expiryHours);
    store.WriteString(kSendMailFrom, settings.sendMailFrom.c_str());
    store.WriteBool(kUseSendMailer, settings.useSendMailer);
    store.WriteInt(kAuthenticationType, settings.authType);
    store.WriteString(kUserName, userName.c_str());
    store.WritePassword(kPassword, password.c_str());
}

}  // namespace mailagent
