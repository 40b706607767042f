// Send by MX against dnsmasq in a private network (see test_mx_support.h):
// the exchanges found are tried lowest preference first, each at every one
// of its addresses; a domain whose exchanges cannot be ascertained is
// reported before any connection, and one with a null MX refused for good.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "DataStream.h"
#include "DialogueTrace.h"
#include "MxLookup.h"
#include "NameServer.h"
#include "PrebuiltMessage.h"
#include "Resolver.h"
#include "ScriptedSmtpServer.h"
#include "SmtpMailer.h"
#include "test_mx_support.h"

namespace mailagent::mxtest {
namespace {

using namespace std::chrono_literals;

// The start of the expected reply; the mailer adds the domain to it in brackets.
constexpr const char* kNoMxText = "451 Requested action aborted: No MX records ascertained";

class MxDeliveryAgainstDnsmasq : public DnsmasqSuite {};

TEST_F(MxDeliveryAgainstDnsmasq, PreferredExchangeRefusesAndTheBackupReceivesTheMessage)
{
    // send.mx.test: refuse.mx.test (10) is 127.0.0.2, where nothing listens;
    // accept.mx.test (20) is 127.0.0.1, where the scripted server does.
    test::ScriptedSmtpServer server({test::AcceptingScript()});
    const MailRoute route = LookUpMailRoute(SystemNameServer(), "send.mx.test", server.Port());
    ASSERT_EQ(route.kind, MailRoute::Kind::kExchangers);
    ASSERT_EQ(Addresses(route.Endpoints(), server.Port()), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));

    SmtpMailer mailer("rcpt@send.mx.test", "sender@example.org", "Via MX", "Hello by MX", SystemNameServer(),
                      server.Port(), true);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
    const std::string received = server.Received();
    EXPECT_NE(received.find("RCPT TO:<rcpt@send.mx.test>\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("Hello by MX"), std::string::npos) << received;
}

// Counts matches and moves on by one character after each, so overlapping ones count as well: "aa"
// occurs twice in "aaa".
std::size_t CountOf(const std::string& haystack, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

// Each domain's recipients go to that domain's exchanger, in a transaction of
// their own; the header names everyone in both.
TEST_F(MxDeliveryAgainstDnsmasq, EachDomainGoesToItsOwnExchanger)
{
    test::ScriptedSmtpServer one({test::AcceptingScript()});
    test::ScriptedSmtpServer two({test::AcceptingScript()}, {}, {"127.0.0.8", one.Port()});
    SmtpMailer mailer("a@one.mx.test", "sender@example.org", "Two domains", "Hello both",
                      SystemNameServer(), one.Port(), true);
    mailer.AddRecipient("b@two.mx.test", kCc);
    mailer.SetUserName("relay-user");
    mailer.SetPassword("relay-secret");
    mailer.Send();

    const DeliveryOutcome& outcome = mailer.GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 2u);
    EXPECT_EQ(outcome.Count(RecipientFate::Accepted), 2u) << mailer.GetResponse();
    ASSERT_TRUE(one.WaitForConnectionsEnded(1, 5s));
    ASSERT_TRUE(two.WaitForConnectionsEnded(1, 5s));
    for (const auto& [server, own, other] :
         {std::tuple{&one, "a@one.mx.test", "b@two.mx.test"}, std::tuple{&two, "b@two.mx.test", "a@one.mx.test"}}) {
        const std::string received = server->Received();
        EXPECT_EQ(CountOf(received, "RCPT TO:"), 1u) << received;
        EXPECT_NE(received.find(std::string("RCPT TO:<") + own + ">\r\n"), std::string::npos) << received;
        EXPECT_EQ(received.find(std::string("RCPT TO:<") + other + ">"), std::string::npos) << received;
        EXPECT_NE(received.find("To: a@one.mx.test\r\n"), std::string::npos) << received;
        EXPECT_NE(received.find("Cc: b@two.mx.test\r\n"), std::string::npos) << received;
        // The relay's credentials are for the relay alone.
        EXPECT_EQ(received.find("auth"), std::string::npos) << received;
        EXPECT_EQ(received.find("relay-secret"), std::string::npos) << received;
    }
    // One message for both groups: the same text, Date and Message-ID included.
    const auto fromData = [](const std::string& received) { return received.substr(received.find("DATA\r\n")); };
    EXPECT_EQ(fromData(one.Received()), fromData(two.Received()));
    EXPECT_NE(fromData(one.Received()).find("\r\nMessage-ID: <"), std::string::npos) << one.Received();
    EXPECT_EQ(outcome.login, LoginNote::None);
}

// An exchanger whose SIZE limit the message is over gets none of it, and
// its recipient is refused for good; the other domain still gets it.
TEST_F(MxDeliveryAgainstDnsmasq, ADomainTooSmallForTheMessageDoesNotHoldBackTheOthers)
{
    test::ScriptedSmtpServer one({{test::Greet("220 scripted.test ESMTP\r\n"),
                                   test::OnLine("250-scripted.test\r\n250 SIZE 100\r\n"),
                                   test::OnLine("221 2.0.0 Bye\r\n")}});
    test::ScriptedSmtpServer two({test::AcceptingScript()}, {}, {"127.0.0.8", one.Port()});
    SmtpMailer mailer("a@one.mx.test", "sender@example.org", "Too large for one", std::string(200, 'x'),
                      SystemNameServer(), one.Port(), true);
    mailer.AddRecipient("b@two.mx.test", kCc);
    mailer.Send();

    const DeliveryOutcome& outcome = mailer.GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 2u);
    EXPECT_EQ(outcome.recipients[0].fate, RecipientFate::Refused) << mailer.GetResponse();
    EXPECT_EQ(outcome.recipients[0].code, 552);
    EXPECT_NE(outcome.recipients[0].text.find("the server takes at most 100)"), std::string::npos)
        << outcome.recipients[0].text;
    EXPECT_EQ(outcome.recipients[1].fate, RecipientFate::Accepted) << mailer.GetResponse();
    ASSERT_TRUE(one.WaitForConnectionsEnded(1, 5s));
    const std::string toOne = one.Received();
    EXPECT_EQ(toOne.substr(toOne.find("\r\n") + 2), "QUIT\r\n");
}

TEST_F(MxDeliveryAgainstDnsmasq, ADomainWhoseExchangerIsDownStaysPending)
{
    test::ScriptedSmtpServer one({test::AcceptingScript()});
    SmtpMailer mailer("a@one.mx.test", "sender@example.org", "One down", "Hello", SystemNameServer(),
                      one.Port(), true);
    mailer.AddRecipient("c@down.mx.test", kCc);
    mailer.Send();

    const DeliveryOutcome& outcome = mailer.GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 2u);
    EXPECT_EQ(outcome.recipients[0].fate, RecipientFate::Accepted);
    // A refused connection says nothing about the recipient, so it is left open and not counted as
    // rejected.
    EXPECT_EQ(outcome.recipients[1].fate, RecipientFate::Pending);
    // The response tells of the failure even though the other domain's recipient was accepted, and
    // names the address and port that were tried.
    EXPECT_EQ(mailer.GetResponse(), "554 Transaction failed: server connect error (127.0.0.9 port " +
                                        std::to_string(one.Port()) + ": Connection refused)");
    // The 554 text was made by the mailer; no server sent it.
    EXPECT_EQ(outcome.origin, ReplyOrigin::Mailer);
    ASSERT_TRUE(one.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(CountOf(one.Received(), "RCPT TO:"), 1u) << one.Received();
}

// A bounce sent straight to the exchanger carries the null reverse-path, and
// its text is the host's own.
TEST_F(MxDeliveryAgainstDnsmasq, ANullSenderGoesToTheExchangerAsAnEmptyReversePath)
{
    test::ScriptedSmtpServer one({test::AcceptingScript()});
    SmtpMailer mailer("a@one.mx.test", std::string(kNullReversePath), "", "", SystemNameServer(), one.Port(), true);
    const std::string text = "From: MAILER-DAEMON@example.org\nSubject: Undeliverable\n\nIt bounced.\n";
    mailer.SetPrebuiltMessage(text);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse().substr(0, 3), "250") << mailer.GetResponse();
    ASSERT_TRUE(one.WaitForConnectionsEnded(1, 5s));
    const std::string received = one.Received();
    EXPECT_NE(received.find("\r\nMAIL FROM:<>\r\nRCPT TO:<a@one.mx.test>\r\nDATA\r\n" + DataStreamText(PrebuiltMessageText(text)) +
                            "QUIT\r\n"),
              std::string::npos)
        << received;
}

// The notes of the dialogue: where it connected, and where it could not.
class ConnectNotes final : public DialogueTrace {
public:
    void Line(TraceLine kind, std::string_view text) override
    {
        if (kind == TraceLine::Note)
            notes.emplace_back(text);
    }
    std::vector<std::string> notes;
};

// three.mx.test has three addresses; only the last the resolver gives has a
// listener, so the first two refuse the connection.
TEST_F(MxDeliveryAgainstDnsmasq, EveryAddressIsTriedInOrderUntilOneTakesTheMessage)
{
    const std::vector<Endpoint> order = ResolveAddresses("three.mx.test", 0);
    ASSERT_EQ(order.size(), 3u);
    test::ScriptedSmtpServer server({test::AcceptingScript()}, {}, {order[2].Address(), 0});
    const std::string port = std::to_string(server.Port());
    ConnectNotes trace;
    SmtpMailer mailer("rcpt@tries.mx.test", "sender@example.org", "Third time", "Hello", SystemNameServer(),
                      server.Port(), true);
    mailer.SetTrace(&trace);
    mailer.Send();

    EXPECT_EQ(mailer.GetOutcome().Count(RecipientFate::Accepted), 1u) << mailer.GetResponse();
    ASSERT_GE(trace.notes.size(), 3u);
    EXPECT_EQ(trace.notes[0], "cannot connect to " + order[0].Address() + " port " + port + ": Connection refused");
    EXPECT_EQ(trace.notes[1], "cannot connect to " + order[1].Address() + " port " + port + ": Connection refused");
    EXPECT_EQ(trace.notes[2], "connected to " + order[2].Address() + " port " + port);
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_NE(server.Received().find("RCPT TO:<rcpt@tries.mx.test>\r\n"), std::string::npos) << server.Received();
}

constexpr const char* kNullMxText = "556 5.1.10 Recipient address has null MX (for null.mx.test)";

// RFC 7505: no connection, no retry; the text says why.
TEST_F(MxDeliveryAgainstDnsmasq, ANullMxDomainIsRefusedForGoodBeforeAnyConnection)
{
    test::ScriptedSmtpServer server({test::AcceptingScript()});
    SmtpMailer mailer("rcpt@null.mx.test", "sender@example.org", "Null", "Hello", SystemNameServer(), server.Port(),
                      true);
    mailer.Send();

    EXPECT_EQ(mailer.GetResponse(), kNullMxText);
    const DeliveryOutcome& outcome = mailer.GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 1u);
    EXPECT_EQ(outcome.recipients[0].fate, RecipientFate::Refused);
    EXPECT_EQ(outcome.recipients[0].code, 556);
    EXPECT_EQ(outcome.recipients[0].text, kNullMxText);
    EXPECT_EQ(outcome.local.cause, LocalCause::NullMx);
    EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

TEST_F(MxDeliveryAgainstDnsmasq, ANullMxDomainDoesNotHoldBackTheOtherDomains)
{
    test::ScriptedSmtpServer one({test::AcceptingScript()});
    SmtpMailer mailer("a@null.mx.test", "sender@example.org", "Null and one", "Hello", SystemNameServer(),
                      one.Port(), true);
    mailer.AddRecipient("b@one.mx.test", kCc);
    mailer.Send();

    const DeliveryOutcome& outcome = mailer.GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 2u);
    EXPECT_EQ(outcome.recipients[0].fate, RecipientFate::Refused);
    EXPECT_EQ(outcome.recipients[0].text, kNullMxText);
    EXPECT_EQ(outcome.recipients[1].fate, RecipientFate::Accepted) << mailer.GetResponse();
    ASSERT_TRUE(one.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(CountOf(one.Received(), "RCPT TO:"), 1u) << one.Received();
    EXPECT_NE(one.Received().find("RCPT TO:<b@one.mx.test>\r\n"), std::string::npos) << one.Received();
}

// The parameter is the recipient's domain.
class MxDeliveryNotAscertained : public DnsmasqSuite, public ::testing::WithParamInterface<const char*> {};

TEST_P(MxDeliveryNotAscertained, ReportsNoMxRecords)
{
    // A server that would accept the message is listening, so zero connections shows that the
    // mailer gave up before trying one.
    test::ScriptedSmtpServer server({test::AcceptingScript()});
    SmtpMailer mailer(std::string("rcpt@") + GetParam(), "sender@example.org", "Via MX", "Hello", SystemNameServer(),
                      server.Port(), true);
    mailer.Send();
    EXPECT_EQ(mailer.GetResponse(), std::string(kNoMxText) + " (for " + GetParam() + ")");
    EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Domains, MxDeliveryNotAscertained,
                         ::testing::Values("nope.mx.test", "textonly.mx.test"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace mailagent::mxtest
