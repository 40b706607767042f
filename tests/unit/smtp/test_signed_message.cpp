// A signed message as a receiver reads it: the mailer signs the text before
// the channel doubles its leading dots, so that the text the receiver gets
// back from the DATA stream is the text signed, and dkimpy passes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "DataStream.h"
#include "DkimSigner.h"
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

}  // namespace
}  // namespace mailagent
