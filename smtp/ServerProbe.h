// What a dialogue up to AUTH found out about the configured server, without
// sending mail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "DeliveryOutcome.h"

namespace mailagent {

struct ServerProbe {
    // The server greeted with a 2yz reply.
    bool reached = false;
    // The lines of the last EHLO reply after the first, without their code:
    // "SIZE 10240000", "AUTH LOGIN PLAIN"; printable.
    std::vector<std::string> offers;
    // Protocol and cipher once TLS is up, else empty.
    std::string tls;
    // TLS came up with a certificate that verified for the server's name.
    bool certificateVerified = false;
    // Credentials are configured, so a login was due.
    bool loginDue = false;
    bool loggedIn = false;
    // Where the dialogue ended: its last reply or the failure text.
    DeliveryOutcome outcome;

    // Reached, TLS up where offered, logged in where a login was due.
    bool passed = false;
};

}  // namespace mailagent
