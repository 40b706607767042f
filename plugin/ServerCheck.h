// What the agent's CheckServer found out about a server, and the observer a
// host gives the agent to see the SMTP dialogue (slots 10 and 11).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mailagent {

struct ServerCheckResult {
    // No server is configured: mail goes to the recipients' exchangers, and
    // nothing was checked.
    bool byMailExchangers = false;
    // The server greeted with a 2yz reply.
    bool reached = false;
    // What its last EHLO reply offers, one keyword with its parameters per
    // entry ("SIZE 10240000", "AUTH LOGIN PLAIN"), printable.
    std::vector<std::string> offers;
    // Protocol and cipher once TLS is up ("TLSv1.3 TLS_AES_256_GCM_SHA384"),
    // else empty; and whether the certificate verified for the server's name.
    std::string tls;
    bool certificateVerified = false;
    // Credentials are configured, and whether the server took them.
    bool loginDue = false;
    bool loggedIn = false;
    // kPasswordWentInClear, kPasswordWithheld or 0, as for the test mail.
    std::int32_t passwordNote = 0;
    // The dialogue's last reply or the failure text, printable and free of
    // credentials.
    std::string response;
};

// Kinds of traced lines.
inline constexpr std::int32_t kLineSent = 0;      // a client line
inline constexpr std::int32_t kLineReceived = 1;  // a server line
inline constexpr std::int32_t kLineNote = 2;      // TLS, a message's size, a break

// The agent calls Line for every line of every SMTP dialogue while the
// observer is set: from the caller's thread for SendTestMail and
// CheckServer, and from the delivery threads, possibly several at once, so
// Line must be safe to call concurrently. Credentials arrive as "********",
// server text printable, without line ends.
class IDialogueObserver {
public:
    virtual void Line(std::int32_t kind, const std::string& text) = 0;

protected:
    ~IDialogueObserver() = default;
};

}  // namespace mailagent
