// The EHLO reply read into what the server offers: keywords with and without
// parameters, in any letter case and spacing, and never a word of the
// server's name or of another keyword's parameters taken for an offer.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Capabilities.h"

namespace mailagent {
namespace {

struct EhloCase {
    const char* name;
    std::string reply;
    std::vector<Extension> offered;
    std::vector<std::string> mechanisms;
    std::optional<std::uint64_t> size;
};

void PrintTo(const EhloCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr Extension kAll[] = {Extension::Size,        Extension::Auth,   Extension::Pipelining,
                              Extension::StartTls,    Extension::EightBitMime,
                              Extension::SmtpUtf8,    Extension::Dsn,
                              Extension::EnhancedStatusCodes, Extension::Chunking};

class EhloReplyTest : public ::testing::TestWithParam<EhloCase> {};

TEST_P(EhloReplyTest, IsReadIntoTheOffers)
{
    const EhloCase& c = GetParam();
    const Capabilities offers = Capabilities::FromEhloReply({250, c.reply});
    for (const Extension extension : kAll) {
        const bool expected =
            std::find(c.offered.begin(), c.offered.end(), extension) != c.offered.end();
        EXPECT_EQ(offers.Offers(extension), expected) << KeywordOf(extension);
    }
    EXPECT_EQ(offers.AuthMechanisms(), c.mechanisms);
    EXPECT_EQ(offers.SizeLimit(), c.size);
}

using E = Extension;

INSTANTIATE_TEST_SUITE_P(
    Replies, EhloReplyTest,
    ::testing::Values(
        EhloCase{"Typical",
                 "250-mail.example.org Hello\r\n250-SIZE 10240000\r\n250-PIPELINING\r\n"
                 "250-AUTH LOGIN PLAIN XOAUTH2\r\n250-STARTTLS\r\n250-8BITMIME\r\n"
                 "250-SMTPUTF8\r\n250-DSN\r\n250-ENHANCEDSTATUSCODES\r\n250 CHUNKING\r\n",
                 {E::Size, E::Auth, E::Pipelining, E::StartTls, E::EightBitMime, E::SmtpUtf8,
                  E::Dsn, E::EnhancedStatusCodes, E::Chunking},
                 {"LOGIN", "PLAIN", "XOAUTH2"},
                 10240000u},
        EhloCase{"OddCase", "250-a\r\n250-StartTLS\r\n250-pipelining\r\n250 auth login Plain\r\n",
                 {E::StartTls, E::Pipelining, E::Auth}, {"LOGIN", "PLAIN"}, std::nullopt},
        EhloCase{"OddSpacing", "250-a\r\n250-SIZE   5000  \r\n250  AUTH\tLOGIN   PLAIN \r\n",
                 {E::Size, E::Auth}, {"LOGIN", "PLAIN"}, 5000u},
        EhloCase{"BareLineFeeds", "250-a\n250 STARTTLS \n", {E::StartTls}, {}, std::nullopt},
        // The name and the greeting text are no offer, whatever they spell.
        EhloCase{"HostNameContainingLogin", "250-LOGIN.example.org says AUTH PLAIN\r\n250 8BITMIME\r\n",
                 {E::EightBitMime}, {}, std::nullopt},
        EhloCase{"KeywordInsideAnother", "250-STARTTLSX\r\n250-X-PIPELINING-LATER\r\n250 a\r\n", {}, {},
                 std::nullopt},
        EhloCase{"KeywordAsAParameter", "250-a\r\n250 AUTH STARTTLS\r\n", {E::Auth}, {"STARTTLS"},
                 std::nullopt},
        // RFC 4954's footnote: the form some servers wrote before it, beside the new one.
        EhloCase{"OldAuthForm", "250-a\r\n250-AUTH=LOGIN PLAIN\r\n250 AUTH LOGIN CRAM-MD5\r\n", {E::Auth},
                 {"LOGIN", "PLAIN", "CRAM-MD5"}, std::nullopt},
        // A one-line reply may carry its offer in the only line there is.
        EhloCase{"OfferInTheOnlyLine", "250 auth login\r\n", {E::Auth}, {"LOGIN"}, std::nullopt},
        EhloCase{"SizeWithoutANumber", "250-a\r\n250 SIZE\r\n", {E::Size}, {}, std::nullopt},
        EhloCase{"SizeZeroIsNoLimit", "250-a\r\n250 SIZE 0\r\n", {E::Size}, {}, std::nullopt},
        EhloCase{"SizeNotANumber", "250-a\r\n250 SIZE 12k\r\n", {E::Size}, {}, std::nullopt},
        EhloCase{"SizeTooLarge", "250-a\r\n250 SIZE 99999999999999999999999\r\n", {E::Size}, {},
                 std::nullopt},
        EhloCase{"LinesWithoutAKeyword", "250-a\r\n250-\r\n250 \r\n", {}, {}, std::nullopt},
        EhloCase{"Empty", "", {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Capabilities, ARefusedEhloOffersNothing)
{
    EXPECT_FALSE(Capabilities::FromEhloReply({550, "550-a\r\n550 STARTTLS\r\n"}).Offers(E::StartTls));
    EXPECT_FALSE(Capabilities::FromEhloText("220-STARTTLS\r\n220 a\r\n").Offers(E::StartTls));
}

// Unknown keywords are kept with their parameters, and the probe shows
// every line after the first as the server wrote it.
TEST(Capabilities, KeepsWhatItDoesNotKnow)
{
    const Capabilities offers =
        Capabilities::FromEhloText("250-mx.example\r\n250-X-EXPS GSSAPI NTLM\r\n250 VRFY\r\n");
    ASSERT_EQ(offers.Offers().size(), 3u);
    EXPECT_EQ(offers.Offers()[1].keyword, "X-EXPS");
    EXPECT_EQ(offers.Offers()[1].parameters, (std::vector<std::string>{"GSSAPI", "NTLM"}));
    EXPECT_EQ(offers.Offers()[2].keyword, "VRFY");
    EXPECT_EQ(offers.OfferLines(), (std::vector<std::string>{"X-EXPS GSSAPI NTLM", "VRFY"}));
}

}  // namespace
}  // namespace mailagent
