// A signed message as a receiver reads it: the mailer signs the text before
// the channel doubles its leading dots, so that the text the receiver gets
// back from the DATA stream is the text signed, and dkimpy passes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "DataStream.h"
#include "DkimSigner.h"
#include "EightBitDowngrade.h"
#include "ScriptedSmtpServer.h"
#include "SmtpMailer.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

// What a receiver makes of a DATA stream (RFC 5321 4.5.2): the end line
// gone, one dot taken from each line that begins with one.
std::string AsReceived(std::string data)
{
    data.resize(data.size() - kEndOfDataLine.size());
    std::string text;
    bool lineStart = true;
    for (const char c : data) {
        if (!(lineStart && c == '.'))
            text += c;
        lineStart = c == '\n';
    }
    return text;
}

std::string DkimpyVerdict(const std::string& message, const std::string& records)
{
    test::TemporaryDirectory folder("signed-message");
    const std::string command = "/usr/bin/python3 " MAILAGENT_FIXTURES_DIR "/dkim_verify.py '" +
                                folder.Write("message.eml", message) + "' '" + folder.Write("records", records) + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string verdict;
    char line[64];
    while (pipe && std::fgets(line, sizeof line, pipe.get()) != nullptr)
        verdict += line;
    return verdict;
}

TEST(SignedMessage, ALeadingDotBodyVerifiesAsTheReceiverReadsIt)
{
    SmtpMailer mailer("Bob <bob@example.net>", "Ann <ann@example.org>", "Dots", ".one\n..two\nthree.\n",
                      "127.0.0.1", 25, false);
    mailer.SetFixedHeader(FixHeader(mailer.GetDraft(), BodyShape::Plain, 1'700'000'000, "<dots@example.org>"));
    const DkimKey key = *DkimKey::Generate(DkimAlgorithm::Ed25519Sha256);
    mailer.SetDkimSigning({"example.org", {{key, "s1"}}, 1'700'000'000});

    const std::string text = mailer.MessageText();
    ASSERT_TRUE(text.starts_with("DKIM-Signature:")) << text;
    const std::string received = AsReceived(DataStreamText(text));
    EXPECT_EQ(received, text);
    EXPECT_NE(received.find("\r\n\r\n.one\r\n..two\r\n"), std::string::npos) << received;
    EXPECT_EQ(DkimpyVerdict(received, "s1._domainkey.example.org " + key.Record() + "\n"), "pass\n");
}

// A server without 8BITMIME gets the 7-bit form, signed as it goes.
TEST(SignedMessage, AConvertedMessageIsSignedAsItGoes)
{
    using namespace std::chrono_literals;
    using namespace test;
    ScriptedSmtpServer server({{Greet("220 scripted ESMTP\r\n"), OnLine("250-scripted\r\n250 HELP\r\n"),
                                OnLine("250 ok\r\n"), OnLine("250 ok\r\n"), OnLine("354 go ahead\r\n"),
                                OnData("250 queued\r\n"), OnLine("221 bye\r\n")}});
    SmtpMailer mailer("bob@example.net", "ann@example.org", "", "", "127.0.0.1", server.Port(), false);
    mailer.SetPrebuiltMessage("From: ann@example.org\r\nTo: bob@example.net\r\nSubject: Koeln\r\n"
                              "Date: Thu, 31 Dec 2026 06:00:00 +0000\r\nMessage-ID: <k@example.org>\r\n"
                              "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Content-Transfer-Encoding: 8bit\r\n\r\nK\xc3\xb6ln\r\n");
    const DkimKey key = *DkimKey::Generate(DkimAlgorithm::Ed25519Sha256);
    mailer.SetDkimSigning({"example.org", {{key, "s1"}}, 1'700'000'000});
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::string all = server.Received(0);
    const std::size_t data = all.find("DATA\r\n") + 6;
    const std::size_t quit = all.rfind("QUIT\r\n");
    ASSERT_NE(quit, std::string::npos) << all;
    const std::string received = AsReceived(all.substr(data, quit - data));
    EXPECT_FALSE(HasEightBitByte(received)) << received;
    EXPECT_EQ(DkimpyVerdict(received, "s1._domainkey.example.org " + key.Record() + "\n"), "pass\n");
}

// A signature over an attachment larger than one chunk: the body is hashed
// in a first pass over the files, the text sent in a second, and what the
// server receives verifies with both keys.
TEST(SignedMessage, ALargeAttachmentSignedInAFirstPassVerifiesAsReceived)
{
    using namespace std::chrono_literals;
    using namespace test;
    ScriptedSmtpServer server({AcceptingScript()});
    TemporaryDirectory folder("signed-large");
    SmtpMailer mailer("bob@example.net", "ann@example.org", "Large", ".dot first\nsee the file\n", "127.0.0.1",
                      server.Port(), false);
    ASSERT_TRUE(mailer.AddAttachment(folder.Write("large.bin", RandomBytes(3 * 1024 * 1024 + 5, 9))));
    const DkimKey rsa = *DkimKey::Generate(DkimAlgorithm::RsaSha256);
    const DkimKey ed25519 = *DkimKey::Generate(DkimAlgorithm::Ed25519Sha256);
    mailer.SetDkimSigning({"example.org", {{rsa, "s1"}, {ed25519, "e1"}}, 1'700'000'000});
    mailer.Send();
    ASSERT_EQ(mailer.GetOutcome().Count(RecipientFate::Accepted), 1u) << mailer.GetResponse();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 10s));
    const std::string all = server.Received(0);
    const std::size_t data = all.find("DATA\r\n") + 6;
    const std::size_t quit = all.rfind("QUIT\r\n");
    ASSERT_NE(quit, std::string::npos);
    const std::string received = AsReceived(all.substr(data, quit - data));
    EXPECT_EQ(DkimpyVerdict(received, "s1._domainkey.example.org " + rsa.Record() + "\n" +
                                          "e1._domainkey.example.org " + ed25519.Record() + "\n"),
              "pass\npass\n");
}

}  // namespace
}  // namespace mailagent
