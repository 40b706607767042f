// The agent signs what it sends when a key is configured: composed and
// prebuilt messages verify with dkimpy as the server received them, every
// attempt sends the same signature, signing follows "DKIM Sign" and the
// mode, a From outside the signing domain is told of once per message, and
// the key reaches no log entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "AgentLogTexts.h"
#include "AgentTestSupport.h"
#include "DkimConfig.h"
#include "ScriptedSmtpServer.h"
#include "TestSupport.h"

namespace mailagent::test {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const DkimKey& RsaKey()
{
    static const DkimKey key = *DkimKey::Generate(DkimAlgorithm::RsaSha256);
    return key;
}

const DkimKey& EdKey()
{
    static const DkimKey key = *DkimKey::Generate(DkimAlgorithm::Ed25519Sha256);
    return key;
}

// What came after DATA's 354 up to the end-of-data line, dots unstuffed:
// the message as the receiver stores it.
std::string MessageOf(const std::string& received, std::size_t transaction = 0)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i <= transaction; ++i)
        start = received.find("\r\n", received.find("DATA\r\n", start)) + 2;
    const std::size_t end = received.find("\r\n.\r\n", start) + 2;
    std::string message;
    for (std::size_t at = start; at < end;) {
        const std::size_t next = received.find("\r\n", at) + 2;
        std::string line = received.substr(at, next - at);
        message += line.starts_with(".") ? line.substr(1) : line;
        at = next;
    }
    return message;
}

std::vector<std::string> DkimpyVerdicts(const std::string& message)
{
    TemporaryDirectory folder("agent-dkim");
    const std::string path = folder.Write("message.eml", message);
    const std::string records = folder.Write(
        "records", "s1._domainkey.example.test " + RsaKey().Record() + "\ne1._domainkey.example.test " +
                       EdKey().Record() + "\n");
    const std::string command =
        "/usr/bin/python3 " MAILAGENT_FIXTURES_DIR "/dkim_verify.py '" + path + "' '" + records + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> verdicts;
    char line[64];
    while (pipe && std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string verdict(line);
        verdict.erase(verdict.find_last_not_of("\r\n") + 1);
        verdicts.push_back(verdict);
    }
    return verdicts;
}

class AgentSigning : public ::testing::Test {
protected:
    // Through the relay at `port`, one session, both keys, "DKIM Sign" as given.
    AgentHandle StartAgent(std::uint16_t port, std::optional<bool> sign, const std::string& domain = "")
    {
        AgentSettings settings = LoopbackSettings(port);
        settings.connections = 1;
        TempSettingsStore::Write(settings);
        Registry* store = Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr);
        EXPECT_NE(store, nullptr);
        store->WriteString(kDkimSelectorSetting, "s1");
        store->WritePassword(kDkimKeySetting, RsaKey().PrivatePem().c_str());
        store->WriteString(kDkimSecondSelectorSetting, "e1");
        store->WritePassword(kDkimSecondKeySetting, EdKey().PrivatePem().c_str());
        if (!domain.empty())
            store->WriteString(kDkimDomainSetting, domain.c_str());
        if (sign)
            store->WriteBool(kDkimSignSetting, *sign);
        Object::Destruct(store);
        AgentHandle agent = MakeAgent(&log_, clock_);
        EXPECT_EQ(agent->Init(), 0);
        return agent;
    }

    bool WaitForStatus(MailTransportAgent& agent, std::uint32_t id, std::int32_t wanted)
    {
        return WaitUntil([&] {
            std::int32_t status = -1;
            agent.GetStatus(id, status);
            return status == wanted && clock_.IsWaiting();
        });
    }

    // Every entry's text, for the key's absence.
    std::string AllLogged() const
    {
        std::string all;
        for (const LogEntry& entry : log_.Entries())
            all += entry.text + "\n";
        return all;
    }

    TempSettingsStore store_;
    CapturingLog log_;
    MovableClock clock_;
};

// The t= tag of the first signature field of `message`.
std::string TimeTag(const std::string& message)
{
    const std::size_t at = message.find(" t=");
    return message.substr(at, message.find(';', at) - at);
}

// A composed message with an attachment, refused once after it was sent:
// the header fixed at Spool, the body built from the same parts and t= the
// first attempt's, both copies are the same bytes, signatures included, and
// both verify.
TEST_F(AgentSigning, EveryAttemptSendsTheSameVerifiableSignatures)
{
    TemporaryDirectory files("agent-dkim-files");
    const std::string attachment = files.Write("notes.txt", "line one\n.line two\n");
    ServerScript refused = AcceptingScript(1);
    refused[refused.size() - 2] = OnData("451 4.3.0 Try again later\r\n");
    ScriptedSmtpServer server({refused, AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port(), true);

    QueuedMessage message;
    message.to = "receiver@example.test";
    message.subject = "Gr\xc3\xbc\xc3\x9f" "e, signed";
    message.body = ".leading dot\nand text\n\n\n";
    message.attachments = {attachment};
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("message failed") == 1 && clock_.IsWaiting(); }));
    clock_.Advance(seconds(kRetryWaitSeconds + 1));
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    clock_.Advance(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(2, seconds(10)));

    const std::string first = MessageOf(server.Received(0));
    const std::string second = MessageOf(server.Received(1));
    ASSERT_THAT(first, ::testing::StartsWith("DKIM-Signature: v=1; a=rsa-sha256;"));
    EXPECT_EQ(TimeTag(first), TimeTag(second));
    EXPECT_EQ(first, second) << "a retry is the same message, signatures included";
    EXPECT_THAT(DkimpyVerdicts(first), ElementsAre("pass", "pass"));
    EXPECT_THAT(DkimpyVerdicts(second), ElementsAre("pass", "pass"));
}

// A prebuilt message is signed as sent: without its Bcc field, with the
// Date and Message-ID it gained at Spool.
TEST_F(AgentSigning, APrebuiltMessageIsSignedAfterItsBccGoesAndItsFieldsAreFilledIn)
{
    ScriptedSmtpServer server({AcceptingScript(2)});
    AgentHandle agent = StartAgent(server.Port(), true);
    QueuedMessage message;
    message.to = "receiver@example.test";
    message.bcc = {"hidden@example.test"};
    message.prebuilt = "From: Ann <ann@example.test>\nTo: receiver@example.test\nBcc: hidden@example.test\n"
                       "Subject: Prebuilt\n\n.dot line\n\n\n";
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
    clock_.Advance(seconds(kIdleSessionSeconds));
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(10)));

    const std::string sent = MessageOf(server.Received(0));
    EXPECT_THAT(sent, Not(HasSubstr("Bcc:")));
    EXPECT_THAT(sent, HasSubstr("\r\nMessage-ID: <"));
    EXPECT_THAT(sent, HasSubstr("h=from:from:to:subject:date:message-id;"));
    EXPECT_THAT(DkimpyVerdicts(sent), ElementsAre("pass", "pass"));
}

// Through a relay signing is off by default, on by "DKIM Sign".
TEST_F(AgentSigning, ARelaySignsOnlyWhenAskedTo)
{
    for (const std::optional<bool> sign : {std::optional<bool>(), std::optional<bool>(false)}) {
        ScriptedSmtpServer server({AcceptingScript(1)});
        AgentHandle agent = StartAgent(server.Port(), sign);
        QueuedMessage message;
        message.to = "receiver@example.test";
        message.subject = "Unsigned";
        message.body = "Body";
        std::uint32_t id = 0;
        ASSERT_EQ(agent->Spool(message, id), 0);
        ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));
        agent.reset();
        ASSERT_TRUE(server.WaitForConnectionsEnded(1, seconds(10)));
        EXPECT_THAT(server.Received(0), Not(HasSubstr("DKIM-Signature"))) << sign.has_value();
    }
}

// A From domain outside "DKIM Domain" is told of at the first attempt only.
TEST_F(AgentSigning, AFromOutsideTheSigningDomainIsLoggedOncePerMessage)
{
    ServerScript refused = AcceptingScript(1);
    refused[refused.size() - 2] = OnData("451 4.3.0 Try again later\r\n");
    ScriptedSmtpServer server({refused, AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port(), true, "other.test");
    QueuedMessage message;
    message.to = "receiver@example.test";
    message.subject = "Misaligned";
    message.body = "Body";
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("message failed") == 1 && clock_.IsWaiting(); }));
    clock_.Advance(seconds(kRetryWaitSeconds + 1));
    ASSERT_TRUE(WaitForStatus(*agent, id, kStatusDelivered));

    const std::string text = FromNotAlignedText(id, "example.test", "other.test");
    std::size_t count = 0;
    for (const LogEntry& entry : log_.Entries()) {
        if (entry.text == text) {
            ++count;
            EXPECT_EQ(entry.severity, Status_Warning);
        }
    }
    EXPECT_EQ(count, 1u) << AllLogged();
    EXPECT_TRUE(AlignedWith("mail.Example.test", "example.test"));
    EXPECT_FALSE(AlignedWith("badexample.test", "example.test"));
}

// Neither a working key nor a refused one shows in the log.
TEST_F(AgentSigning, TheKeyNeverReachesTheLog)
{
    ScriptedSmtpServer server({AcceptingScript(1)});
    AgentHandle agent = StartAgent(server.Port(), true);
    Registry* store = Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr);
    ASSERT_NE(store, nullptr);
    const std::string broken = RsaKey().PrivatePem().substr(0, 200);
    store->WritePassword(kDkimKeySetting, broken.c_str());
    Object::Destruct(store);
    ASSERT_EQ(agent->Init(), 0);
    EXPECT_EQ(log_.CountContaining("DKIM signing is off: \"DKIM Key\": no unencrypted private key in PEM form"), 1u)
        << AllLogged();
    const std::string logged = AllLogged();
    for (const std::string& pem : {RsaKey().PrivatePem(), EdKey().PrivatePem()}) {
        const std::string body = pem.substr(pem.find('\n') + 1, 40);
        EXPECT_THAT(logged, Not(HasSubstr(body)));
    }
}

}  // namespace
}  // namespace mailagent::test
