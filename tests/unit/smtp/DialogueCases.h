// The dialogue tests' scripted steps, the mailer they drive, and the names
// of the commands the server must receive.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackEndpoint.h"
#include "ScriptedSmtpServer.h"
#include "TestSupport.h"
#include "SessionLimits.h"
#include "MessageIdMask.h"
#include "PrebuiltMessage.h"
#include "DataStream.h"
#include "SmtpMailer.h"
#include "SmtpSession.h"
#include "TransactionPlan.h"
#include "TlsSession.h"

namespace mailagent::dialogue_test {

using namespace std::chrono_literals;
using test::CloseAt;
using test::Greet;
using test::InPackets;
using test::OnData;
using test::OnLine;
using test::OnLines;
using test::ResetAt;
using test::ScriptedSmtpServer;
using test::ServerScript;
using test::StallAt;
using Wait = test::ServerStep::Wait;

inline constexpr const char* kUser = "ann.secret";
inline constexpr const char* kPassword = "pw-Hunter2";
// Base64 of the user, the password, and "user NUL user NUL password".
inline constexpr const char* kUser64 = "YW5uLnNlY3JldA==";
inline constexpr const char* kPassword64 = "cHctSHVudGVyMg==";
inline constexpr const char* kPlain64 = "YW5uLnNlY3JldABhbm4uc2VjcmV0AHB3LUh1bnRlcjI=";

inline const test::ServerStep kGreeting = Greet("220 scripted ESMTP\r\n");
inline const test::ServerStep kEhloOk = OnLine("250-scripted\r\n250 AUTH LOGIN PLAIN\r\n");
inline const test::ServerStep kOk = OnLine("250 ok\r\n");
inline const test::ServerStep kGoAhead = OnLine("354 go ahead\r\n");
inline const test::ServerStep kQueued = OnData("250 queued as 7\r\n");
inline const test::ServerStep kBye = OnLine("221 bye\r\n");
inline const test::ServerStep kUserPrompt = OnLine("334 VXNlcm5hbWU6\r\n");
inline const test::ServerStep kPasswordPrompt = OnLine("334 UGFzc3dvcmQ6\r\n");
inline const test::ServerStep kEhloStartTls =
    OnLine("250-scripted\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN\r\n");
inline const test::ServerStep kAuthOk = OnLine("235 2.7.0 accepted\r\n");

enum class Auth { None, Login, Plain, Unknown };

struct DialogueCase {
    const char* name;
    ServerScript script;
    Auth auth;
    std::string response;
    // What the server receives, as names of commands ("EHLO", "MAIL", ...) or literal text.
    std::vector<std::string> received;
};

inline void PrintTo(const DialogueCase& c, std::ostream* os)
{
    *os << c.name;
}

inline std::unique_ptr<SmtpMailer> MakeMailer(std::uint16_t port, Auth auth)
{
    auto mailer = std::make_unique<SmtpMailer>("to@example.org", "from@example.org", "Hello",
                                               "Body line", "127.0.0.1", port, false);
    if (auth != Auth::None) {
        mailer->SetUserName(kUser);
        mailer->SetPassword(kPassword);
        mailer->SetAuthType(auth == Auth::Login ? 1 : auth == Auth::Plain ? 2 : 5);
    }
    return mailer;
}

inline std::string Expand(const std::vector<std::string>& names, const SmtpMailer& mailer)
{
    const std::string ehlo = EhloCommand(test::LoopbackEndpoint(0));
    const std::map<std::string, std::string> commands{
        {"EHLO", ehlo},
        {"HELO", "HELO" + ehlo.substr(4)},
        {"MAIL", "MAIL FROM:<from@example.org>\r\n"},
        // To a server offering SIZE.
        {"MAIL_SIZE",
         "MAIL FROM:<from@example.org> SIZE=" + std::to_string(DeclaredSize(mailer.MessageText())) + "\r\n"},
        {"RCPT", "RCPT TO:<to@example.org>\r\n"},
        {"DATA", "DATA\r\n"},
        {"MESSAGE", mailer.ComposeMessage()},
        {"QUIT", "QUIT\r\n"},
        {"LOGIN", "auth LOGIN\r\n"},
        {"USER", std::string(kUser64) + "\r\n"},
        {"PASSWORD", std::string(kPassword64) + "\r\n"},
        {"PLAIN", "auth PLAIN " + std::string(kPlain64) + "\r\n"},
        {"STARTTLS", "STARTTLS\r\n"},
    };
    std::string bytes;
    for (const std::string& name : names) {
        const auto found = commands.find(name);
        bytes += found == commands.end() ? name : found->second;
    }
    return bytes;
}

// The Date header names the second the message was composed; the test's own
// composition may fall in the next one, so the value itself is not compared.
inline std::string WithDateMasked(std::string bytes)
{
    const std::string header = "\r\nDate: ";
    const std::size_t start = bytes.find(header);
    if (start != std::string::npos) {
        const std::size_t value = start + header.size();
        const std::size_t end = bytes.find("\r\n", value);
        bytes.replace(value, end == std::string::npos ? std::string::npos : end - value, "<date>");
    }
    return bytes;
}

}  // namespace mailagent::dialogue_test
