#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SmtpMailer.h"

namespace mailagent {
namespace {

struct AddressCase {
    const char* text;
    const char* displayName;
    const char* address;
};

// A name before "<" keeps its trailing space. A name after ">" loses the one character that
// follows the bracket, whatever it is, and one trailing space: "-Bob Smith" with two spaces behind
// it becomes "Bob Smith" with one. If either bracket is missing, both parts are empty. A ">" ahead
// of the "<" still satisfies that test, and the address then runs to the end of the text.
constexpr AddressCase kAddressCases[] = {
    {"", "", ""},
    {"bob@example.org", "", "bob@example.org"},
    {"Bob <bob@example.org>", "Bob ", "bob@example.org"},
    {"<bob@example.org> Bob", "Bob", "bob@example.org"},
    {"<bob@example.org> Bob ", "Bob", "bob@example.org"},
    {"<bob@example.org>-Bob Smith  ", "Bob Smith ", "bob@example.org"},
    {"<bob@example.org>", "", "bob@example.org"},
    {"<bob@example.org> ", "", "bob@example.org"},
    {"<bob@example.org> B", "B", "bob@example.org"},
    {"Bob <bob@example.org", "", ""},
    {"Bob bob@example.org>", "", ""},
    {"x > y <bob@example.org", "x > y ", "bob@example.org"},
    {"A <b> <c>", "A ", "b"},
    {"<>", "", ""},
    {"BOB <Bob@Example.ORG>", "BOB ", "Bob@Example.ORG"},
};

TEST(MessageAddressTest, SplitsDisplayNameAndAddressByTheBracketRule)
{
    for (const AddressCase& c : kAddressCases) {
        const auto [name, address] = ParseAddress(c.text);
        EXPECT_EQ(name, c.displayName) << '"' << c.text << '"';
        EXPECT_EQ(address, c.address) << '"' << c.text << '"';
    }
}

// In "bob@a@b" the domain is "a@b", because the split is at the first "@". NewMessageId treats a
// quoted "@" differently, so the two must not be swapped for each other.
TEST(MessageAddressTest, TakesTheDomainAfterTheFirstAtSign)
{
    const std::pair<const char*, const char*> cases[] = {
        {"bob@example.org", "example.org"},
        {"bob@a@b", "a@b"},
        {"bob", ""},
        {"bob@", ""},
        {"@example.org", "example.org"},
        {"", ""},
    };
    for (const auto& [address, domain] : cases) {
        EXPECT_EQ(ExtractDomain(address), domain) << address;
    }
}

// The constructor's parts make the same message as the setters do, to the
// same server; only the port's low 16 bits count.
TEST(MessageMailerTest, TheSevenArgumentConstructorFillsTheMessageAsTheSettersDo)
{
    constexpr std::time_t kNow = 1'200'000'000;
    constexpr const char* kId = "<one@example.com>";
    const SmtpMailer constructed("Ann <ann@example.org>", "Bob <bob@example.com>", "Hi", "a\nb",
                                 "mail.example.com", 0x10000 + 2525, true);
    SmtpMailer filled(true, 2525);
    ASSERT_TRUE(filled.SetSender("Bob <bob@example.com>"));
    ASSERT_TRUE(filled.AddRecipient("Ann <ann@example.org>", kTo));
    ASSERT_TRUE(filled.SetSubject("Hi"));
    ASSERT_TRUE(filled.SetMessage(std::string("a\nb")));
    ASSERT_TRUE(filled.SetServer("mail.example.com"));

    EXPECT_EQ(constructed.ComposeMessage(kNow, kId), filled.ComposeMessage(kNow, kId));
    EXPECT_EQ(constructed.GetPortHostOrder(), 2525);
    EXPECT_EQ(constructed.GetServer(), filled.GetServer());
    EXPECT_TRUE(constructed.UsesMxLookup());
    EXPECT_FALSE(constructed.UsesAuth());
    EXPECT_TRUE(constructed.GetResponse().empty());
}

TEST(MessageMailerTest, ConstructorsLeaveEmptyPartsEmpty)
{
    SmtpMailer mailer("", "", "", "", "", 25, false);
    EXPECT_TRUE(mailer.GetRecipients().empty());
    EXPECT_TRUE(mailer.GetSenderAddress().empty());
    EXPECT_TRUE(mailer.GetDraft().GetBody().empty());

    const SmtpMailer bare(true, 587);
    EXPECT_TRUE(bare.UsesMxLookup());
    EXPECT_EQ(bare.GetPortHostOrder(), 587);
    EXPECT_TRUE(bare.GetServer().empty());
    EXPECT_EQ(bare.GetAuthType(), 1);
}

TEST(MessageMailerTest, ByteBodyConstructorKeepsNulBytes)
{
    const std::vector<std::uint8_t> body = {'a', 0, '\n', 0xFF};
    const SmtpMailer mailer("a@b", "c@d", "s", body, "host", 25, false);
    // Not text that 7bit can carry: the bytes travel encoded, NUL included.
    EXPECT_EQ(mailer.GetDraft().GetBodyEncoding(), TransferEncoding::Base64);
    EXPECT_EQ(mailer.GetDraft().GetBodyCharset(), Charset::Latin1);
    EXPECT_EQ(mailer.GetDraft().GetBody(), Base64Encode(std::string("a\0\r\n\xFF", 5), true));
}

TEST(MessageMailerTest, EmptyArgumentsChangeNothing)
{
    SmtpMailer mailer("a@b", "Bob <c@d>", "subject", "body", "host", 25, false);
    EXPECT_FALSE(mailer.SetSender(""));
    EXPECT_FALSE(mailer.AddRecipient("", kCc));
    EXPECT_FALSE(mailer.RemoveRecipient(""));
    EXPECT_FALSE(mailer.SetSubject(""));
    EXPECT_FALSE(mailer.SetMessage(std::string()));
    EXPECT_FALSE(mailer.SetMessage(std::vector<std::uint8_t>()));
    EXPECT_FALSE(mailer.SetServer(""));
    EXPECT_EQ(mailer.GetSenderAddress(), "c@d");
    EXPECT_EQ(mailer.GetRecipients().size(), 1u);
    EXPECT_EQ(mailer.GetDraft().GetSubject(), "subject");
    EXPECT_EQ(mailer.GetDraft().GetBody(), "body");
    EXPECT_EQ(mailer.GetServer(), "host");
}

TEST(MessageMailerTest, UnbalancedSenderEmptiesBothParts)
{
    SmtpMailer mailer(false, 25);
    ASSERT_TRUE(mailer.SetSender("Bob <c@d>"));
    EXPECT_TRUE(mailer.SetSender("Bob <c@d"));
    EXPECT_TRUE(mailer.GetDraft().GetSenderName().empty());
    EXPECT_TRUE(mailer.GetSenderAddress().empty());
}

TEST(MessageMailerTest, TheSenderTextNamesAMailboxTheNullPathOrNone)
{
    struct Case {
        const char* text;
        EnvelopeSender sender;
        const char* address;
    };
    // Null and None both come with an empty address, so callers need the enum to tell the null
    // reverse-path "<>" from a sender that failed to parse. Null requires the text to be exactly
    // "<>" once control bytes are gone; a name or even a space around it gives None.
    const Case cases[] = {
        {"<>", EnvelopeSender::Null, ""},
        {"<\x01>", EnvelopeSender::Null, ""},  // control bytes are dropped first
        {"Bob <c@d>", EnvelopeSender::Mailbox, "c@d"},
        {"c@d", EnvelopeSender::Mailbox, "c@d"},
        {"Name <>", EnvelopeSender::None, ""},
        {" <> ", EnvelopeSender::None, ""},
        {"Bob <c@d", EnvelopeSender::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EnvelopeSenderOf(c.text), c.sender);
        SmtpMailer mailer(false, 25);
        ASSERT_TRUE(mailer.SetSender(c.text));
        EXPECT_EQ(mailer.GetEnvelopeSender(), c.sender);
        EXPECT_EQ(mailer.GetSenderAddress(), c.address);
    }
}

TEST(MessageMailerTest, HoldsAHundredRecipientsAndRefusesTheNext)
{
    SmtpMailer mailer(false, 25);
    for (std::size_t i = 0; i < kMaxRecipients; ++i) {
        ASSERT_TRUE(mailer.AddRecipient("r" + std::to_string(i) + "@x", kTo)) << i;
    }
    // The limit is 100: r0 to r99 fit, and the refused address leaves the list as it was.
    EXPECT_FALSE(mailer.AddRecipient("one-more@x", kTo));
    EXPECT_EQ(mailer.GetRecipients().size(), kMaxRecipients);
    EXPECT_EQ(mailer.GetRecipients().back().address, "r99@x");
}

TEST(MessageMailerTest, OutOfRangeKindsBecomeBcc)
{
    SmtpMailer mailer(false, 25);
    // The same address is added six times and all six entries stay, so the list does not merge
    // duplicates. The raw values 0, 1 and 2 read back as kTo, kCc and kBcc; 3, -1 and 32767 fall
    // to kBcc.
    for (const std::int16_t kind : {std::int16_t{0}, std::int16_t{1}, std::int16_t{2}, std::int16_t{3},
                                    std::int16_t{-1}, std::int16_t{32767}}) {
        ASSERT_TRUE(mailer.AddRecipient("a@b", kind));
    }
    const std::int16_t expected[] = {kTo, kCc, kBcc, kBcc, kBcc, kBcc};
    ASSERT_EQ(mailer.GetRecipients().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(mailer.GetRecipients()[i].kind, expected[i]) << i;
    }
}

TEST(MessageMailerTest, RemovesTheFirstExactMatchOnly)
{
    SmtpMailer mailer(false, 25);
    mailer.AddRecipient("a@x", kTo);
    mailer.AddRecipient("Dup <d@x>", kTo);
    mailer.AddRecipient("b@x", kCc);
    mailer.AddRecipient("d@x", kBcc);
    EXPECT_FALSE(mailer.RemoveRecipient("D@x")) << "the comparison is case-sensitive";
    EXPECT_FALSE(mailer.RemoveRecipient("Dup <d@x>")) << "the address alone is compared";
    // Two entries hold d@x. The earlier To entry goes, the others keep their order, and the Bcc
    // entry is left last.
    EXPECT_TRUE(mailer.RemoveRecipient("d@x"));
    const auto& left = mailer.GetRecipients();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].address, "a@x");
    EXPECT_EQ(left[1].address, "b@x");
    EXPECT_EQ(left[2].address, "d@x");
    EXPECT_EQ(left[2].kind, kBcc);
}

TEST(MessageMailerTest, ClearMessageKeepsSenderServerAndLogin)
{
    SmtpMailer mailer("a@x", "s@y", "subject", "body", "host", 25, false);
    mailer.SetUserName("user");
    ASSERT_TRUE(mailer.SetHtmlBody("<p>hi</p>"));
    mailer.ClearMessage();
    EXPECT_TRUE(mailer.GetRecipients().empty());
    EXPECT_TRUE(mailer.GetDraft().GetBody().empty());
    EXPECT_TRUE(mailer.GetDraft().GetHtmlBody().empty());
    EXPECT_EQ(mailer.GetSenderAddress(), "s@y");
    EXPECT_EQ(mailer.GetDraft().GetSubject(), "subject");
    EXPECT_EQ(mailer.GetServer(), "host");
    EXPECT_TRUE(mailer.UsesAuth());
}

}  // namespace
}  // namespace mailagent

namespace mailagent {
namespace {

// A host may hand over NUL, TAB, ESC or DEL inside a value; none of them may
// reach RCPT TO or a header.
TEST(MessageMailerTest, ControlBytesLeaveEveryHostGivenValue)
{
    const std::string controls = std::string("\0\t\x1b\x7f\r\n", 6);
    SmtpMailer mailer(false, 25);
    ASSERT_TRUE(mailer.SetSender("Ann" + controls + " <ann@" + controls + "example.org>"));
    ASSERT_TRUE(mailer.AddRecipient("bob@example.org" + controls, kTo));
    ASSERT_TRUE(mailer.AddRecipient(controls + "Carl <carl@example.org>", kCc));
    ASSERT_TRUE(mailer.SetSubject("Sub" + controls + "ject"));
    EXPECT_EQ(mailer.GetDraft().GetSenderName(), "Ann ");
    EXPECT_EQ(mailer.GetSenderAddress(), "ann@example.org");
    EXPECT_EQ(mailer.GetRecipients()[0].address, "bob@example.org");
    EXPECT_EQ(mailer.GetRecipients()[1].displayName, "Carl ");
    EXPECT_EQ(mailer.GetDraft().GetSubject(), "Subject");

    const SmtpMailer constructed("to@example.org" + controls, "s@example.org", "Hi" + controls, "b", "host", 25,
                                 false);
    EXPECT_EQ(constructed.GetDraft().GetSubject(), "Hi");
    EXPECT_EQ(constructed.GetRecipients()[0].address, "to@example.org");
}

}  // namespace
}  // namespace mailagent
