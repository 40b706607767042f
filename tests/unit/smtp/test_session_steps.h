// What the session tests against the scripted server share: the steps of a
// server that answers as it should, and a mailer for one message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "SmtpMailer.h"

namespace mailagent::test {

inline const ServerStep kGreeting = Greet("220 scripted ESMTP\r\n");
inline const ServerStep kEhloPipelining = OnLine("250-scripted\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
inline const ServerStep kEhloPlain = OnLine("250-scripted\r\n250 8BITMIME\r\n");
inline const ServerStep kOk = OnLine("250 ok\r\n");
inline const ServerStep kGoAhead = OnLine("354 go ahead\r\n");
inline const ServerStep kQueued = OnData("250 queued\r\n");
inline const ServerStep kBye = OnLine("221 bye\r\n");

inline constexpr const char* kBody = "Body line";

// From from@example.org to to@example.org, and to `more` as Cc.
inline std::unique_ptr<SmtpMailer> MakeMailer(std::uint16_t port, const std::vector<std::string>& more = {})
{
    auto mailer = std::make_unique<SmtpMailer>("to@example.org", "from@example.org", "Hello", kBody, "127.0.0.1",
                                               port, false);
    for (const std::string& address : more) {
        mailer->AddRecipient(address, kCc);
    }
    return mailer;
}

}  // namespace mailagent::test
