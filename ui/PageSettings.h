// The nine settings the configuration page edits, under the location
// "SMTP Mail Server", with the same names, operations and defaults the agent
// reads them with. "Connections" is not on the page and is left as stored.
#pragma once

#include <cstdint>
#include <string>

#include "MailSettings.h"

class ARegistry;

namespace mailagent {

// The values as stored; numbers are the stored 32-bit values, unchecked.
struct PageSettings {
    std::string serverName = kDefaultServerName;
    std::int32_t port = kDefaultServerPort;
    std::int32_t expiryHours = kDefaultExpirationHours;
    std::string sendMailFrom = kDefaultSender;
    bool useSendMailer = kDefaultUseMailer;
    std::int32_t authType = kDefaultAuthType;
    std::string userName;
    std::string password;
    bool failureNotices = kDefaultFailureNotices;
};

// Reads the nine values in the agent's order, each with its default when
// missing. Never fails: the store answers a default for anything unreadable.
PageSettings ReadPageSettings(ARegistry& store);

// Writes all nine values in the fixed order: server name, port, expiry,
// sender, mail on, authentication type, user name, password, failure notices. With
// authentication type 0 the user name and password are written empty, so no
// credential stays stored for a server that does not use it. The writes'
// success flags are not examined.
void WritePageSettings(ARegistry& store, const PageSettings& settings);

}  // namespace mailagent
