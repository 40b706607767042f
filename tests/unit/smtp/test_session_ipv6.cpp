// The session over IPv6 on ::1: a relay given as a bare or bracketed IPv6
// literal receives the message; EHLO names the host, or, when it has no
// fully qualified name, the connection's own address as a literal; a
// password goes without TLS to ::1, this machine, and only there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LoopbackEndpoint.h"
#include "MessageId.h"
#include "ScriptedSmtpServer.h"
#include "SmtpMailer.h"
#include "SmtpSession.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using test::ListenOn;
using test::ScriptedSmtpServer;

Endpoint At(const std::string& address)
{
    return *Endpoint::FromLiteral(address, 25);
}

struct EhloCase {
    const char* name;
    std::string hostName;
    std::string local;
    std::string said;
};

void PrintTo(const EhloCase& c, std::ostream* os) { *os << c.name; }

class EhloNameOf : public ::testing::TestWithParam<EhloCase> {};

TEST_P(EhloNameOf, HostAndConnection)
{
    EXPECT_EQ(EhloName(GetParam().hostName, At(GetParam().local)), GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Names, EhloNameOf,
    ::testing::Values(
        EhloCase{"QualifiedNameOverIpv4", "mail.example.org", "192.0.2.7", "mail.example.org"},
        EhloCase{"QualifiedNameOverIpv6", "mail.example.org", "2001:db8::25", "mail.example.org"},
        EhloCase{"NoNameOverIpv4", "", "192.0.2.7", "[192.0.2.7]"},
        EhloCase{"NoNameOverIpv6", "", "2001:db8::25", "[IPv6:2001:db8::25]"},
        // RFC 5321 4.1.4: a bare label is no domain; Postfix refuses it
        // (reject_non_fqdn_helo_hostname).
        EhloCase{"SingleLabelOverIpv4", "vm", "127.0.0.1", "[127.0.0.1]"},
        EhloCase{"SingleLabelOverIpv6", "vm", "::1", "[IPv6:::1]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever this machine is called, EHLO never says a single label.
TEST(EhloCommand, NeverASingleLabel)
{
    for (const char* local : {"127.0.0.1", "::1"}) {
        const std::string command = EhloCommand(At(local));
        ASSERT_EQ(command.rfind("EHLO ", 0), 0u);
        const std::string name = command.substr(5, command.size() - 7);
        EXPECT_TRUE(name.find('.') != std::string::npos || name.front() == '[') << command;
        EXPECT_EQ(command.substr(command.size() - 2), "\r\n");
    }
}

class SessionOverIpv6 : public ::testing::TestWithParam<const char*> {};

// The wire dialogue over ::1, the relay named as the setting would hold it.
TEST_P(SessionOverIpv6, RelayLiteralReceivesTheMessage)
{
    ScriptedSmtpServer server({test::AcceptingScript()}, {}, ListenOn{"::1", 0});
    SmtpMailer mailer("to@example.org", "from@example.org", "Over IPv6", "Hello over IPv6", GetParam(),
                      server.Port(), false);
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    const std::string ehlo = QualifiedHostName().empty() ? "[IPv6:::1]" : QualifiedHostName();
    const std::string received = server.Received();
    EXPECT_EQ(received.rfind("EHLO " + ehlo + "\r\nMAIL FROM:<from@example.org>\r\nRCPT TO:<to@example.org>\r\nDATA\r\n", 0),
              0u)
        << received;
    EXPECT_NE(received.find("Hello over IPv6"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Relays, SessionOverIpv6, ::testing::Values("::1", "[::1]", "[IPv6:::1]"));

// ::1 is this machine: a password may go there without TLS, as to 127.0.0.1.
TEST(SessionOverIpv6, APasswordGoesInTheClearToIpv6LoopbackOnly)
{
    ScriptedSmtpServer server({{test::Greet("220 ready\r\n"), test::OnLine("250-here\r\n250 AUTH PLAIN\r\n"),
                                test::OnLine("235 2.7.0 ok\r\n"), test::OnLine("250 ok\r\n"),
                                test::OnLine("250 ok\r\n"), test::OnLine("354 go\r\n"),
                                test::OnData("250 queued\r\n"), test::OnLine("221 bye\r\n")}},
                              {}, ListenOn{"::1", 0});
    SmtpMailer mailer("to@example.org", "from@example.org", "s", "b", "[::1]", server.Port(), false);
    mailer.SetUserName("ann");
    mailer.SetPassword("pw");
    mailer.SetAuthType(2);
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    EXPECT_NE(server.Received().find("auth PLAIN "), std::string::npos) << server.Received();
    EXPECT_NE(mailer.GetOutcome().login, LoginNote::Withheld);
}

}  // namespace
}  // namespace mailagent
