// Send against a real peer: aiosmtpd with an authenticator that accepts one
// user, with a relay in front that records what went over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "LoopbackEndpoint.h"
#include "Base64.h"
#include "MessageIdMask.h"
#include "DataStream.h"
#include "MessageId.h"
#include "SmtpMailer.h"
#include "TransactionPlan.h"
#include "SmtpSession.h"
#include "test_smtp_peers.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "ann";
constexpr const char* kPassword = "s3cret-pass";

// authType is handed to SetAuthType and to LoginBytes: 1 is the LOGIN exchange, 2 is PLAIN. The
// accepted flag picks which half of the test body runs.
struct LoginCase {
    const char* name;
    std::int32_t authType;
    const char* password;
    bool accepted;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const LoginCase& c, std::ostream* os)
{
    *os << c.name;
}

class AiosmtpdLoginTest : public ::testing::TestWithParam<LoginCase> {
protected:
    // A fixture member outlives the locals of the test body, so the peer is stopped before the
    // directory it writes into is removed.
    test::ScratchDir scratch_;
};

// Builds the expected login bytes apart from the mailer, so the test doesn't compare the mailer
// with itself. LOGIN takes three lines, the second being "YW5u" for the user ann, while PLAIN puts
// everything on one line.
std::string LoginBytes(std::int32_t authType, const std::string& password)
{
    if (authType == 1) {
        return "auth LOGIN\r\n" + Base64Encode(kUser, false) + "\r\n" +
               Base64Encode(password, false) + "\r\n";
    }
    // The NULs are added as characters, because a C string would end at the first one. For the
    // right password this gives ann, NUL, ann, NUL and the password, 19 bytes before encoding.
    const std::string credentials = std::string(kUser) + '\0' + kUser + '\0' + password;
    return "auth PLAIN " + Base64Encode(credentials, false) + "\r\n";
}

TEST_P(AiosmtpdLoginTest, DeliversExactlyWhatWasComposedOrStopsAtTheRefusal)
{
    const LoginCase& c = GetParam();
    test::AiosmtpdOptions options;
    options.auth = std::string(kUser) + ":" + kPassword;
    // The peer has to be up before the relay is made, since the relay connects onward to the port
    // the peer reported.
    test::AiosmtpdPeer peer(scratch_.Path() + "/mail", options);
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    test::RecordingRelay relay(peer.Port());
    ASSERT_NE(relay.Port(), 0);

    // The bare newlines and the line that starts with a dot are there because both change on the
    // way into the DATA stream. A plain body would let a mistake in that conversion pass.
    SmtpMailer mailer("to@example.org", "Sender <from@example.org>", "Greetings",
                      "Line one\nline two\n.dot line\n", "127.0.0.1", relay.Port(), false);
    mailer.SetUserName(kUser);
    mailer.SetPassword(c.password);
    mailer.SetAuthType(c.authType);
    // Fixed before Send, as at Spool: what goes out is known to the byte.
    mailer.SetFixedHeader(FixHeader(mailer.GetDraft(), ShapeOf(mailer.GetDraft()), std::time(nullptr),
                                    NewMessageId(mailer.GetSenderAddress(), std::time(nullptr))));
    // Taken before Send, so the expectation can't depend on what the server recorded.
    const Bytes composed = DataStreamText(mailer.MessageText());
    mailer.Send();
    // The relay records on its own thread while it forwards. Reading its log before the connection
    // has ended could miss the final QUIT.
    ASSERT_TRUE(relay.WaitForConnectionsEnded(1, 10s));

    const std::string login = EhloCommand(test::LoopbackEndpoint(0)) + LoginBytes(c.authType, c.password);
    if (!c.accepted) {
        // Just the code is compared, as the rest of the line is the server's wording.
        EXPECT_EQ(mailer.GetResponse().substr(0, 4), "535 ") << mailer.GetResponse();
        // QUIT directly after the login shows that a refused login stops the session before MAIL
        // FROM.
        EXPECT_EQ(relay.FromClient(), login + "QUIT\r\n");
        EXPECT_TRUE(peer.Envelope().empty());
        return;
    }
    EXPECT_EQ(mailer.GetResponse(), "250 2.0.0 Message accepted for delivery\r\n");
    EXPECT_TRUE(mailer.SentCredentialsInClear());
    const std::string data = peer.Data();
    EXPECT_EQ(data, composed);
    // A server that offers no TLS sees the plain dialogue, byte for byte.
    // aiosmtpd offers SIZE, so the message's size is declared.
    const std::string mailFrom =
        "MAIL FROM:<from@example.org> SIZE=" + std::to_string(DeclaredSize(mailer.MessageText())) + "\r\n";
    // The recorded data stands between DATA and QUIT with nothing added, so it has to be the
    // stream as it travelled, closing dot line included.
    EXPECT_EQ(relay.FromClient(),
              login + mailFrom + "RCPT TO:<to@example.org>\r\nDATA\r\n" + data + "QUIT\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, AiosmtpdLoginTest,
    ::testing::Values(LoginCase{"LoginAccepted", 1, kPassword, true},
                      LoginCase{"PlainAccepted", 2, kPassword, true},
                      LoginCase{"LoginWrongPassword", 1, "wrong", false},
                      LoginCase{"PlainWrongPassword", 2, "wrong", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The last three fields tell a refusal by the server from one the mailer makes itself: both carry
// an SMTP code, but origin and stage differ.
struct SizeCase {
    const char* name;
    std::size_t bodyBytes;
    RecipientFate fate;
    int code;  // the recipient's
    ReplyOrigin origin;
    Stage stage;
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class AiosmtpdSizeTest : public ::testing::TestWithParam<SizeCase> {
protected:
    test::ScratchDir scratch_;
};

// aiosmtpd announces its limit with SIZE, so a message over it is refused
// for good here, before MAIL FROM, and none of it is sent.
TEST_P(AiosmtpdSizeTest, ATooLargeMessageIsRefusedForGood)
{
    const SizeCase& c = GetParam();
    test::AiosmtpdOptions options;
    // The case with 20000 body bytes is over this limit by its body alone. The one with 100 leaves
    // nearly 4000 bytes for the headers.
    options.dataSizeLimit = 4096;
    test::AiosmtpdPeer peer(scratch_.Path() + "/mail", options);
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    SmtpMailer mailer("to@example.org", "from@example.org", "Size", std::string(c.bodyBytes, 'x'),
                      "127.0.0.1", peer.Port(), false);
    mailer.Send();
    const DeliveryOutcome& outcome = mailer.GetOutcome();
    ASSERT_EQ(outcome.recipients.size(), 1u);
    EXPECT_EQ(outcome.recipients[0].fate, c.fate) << mailer.GetResponse();
    EXPECT_EQ(outcome.recipients[0].code, c.code) << mailer.GetResponse();
    EXPECT_EQ(outcome.origin, c.origin);
    EXPECT_EQ(outcome.stage, c.stage);
    // Both sides are booleans, so one line checks both cases: a record exists exactly when the
    // recipient was accepted.
    EXPECT_EQ(peer.Envelope().empty(), c.fate != RecipientFate::Accepted);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AiosmtpdSizeTest,
                         ::testing::Values(SizeCase{"WithinTheLimit", 100, RecipientFate::Accepted, 250,
                                                    ReplyOrigin::Server, Stage::Message},
                                           SizeCase{"OverTheLimit", 20000, RecipientFate::Refused, 552,
                                                    ReplyOrigin::Mailer, Stage::MailFrom}),
                         [](const auto& info) { return std::string(info.param.name); });

// International addresses against aiosmtpd with and without SMTPUTF8
// (enable_SMTPUTF8): the envelope on the wire and what the server recorded.
struct InternationalCase {
    const char* name;
    bool smtputf8;     // offered
    std::string to;
    bool goes;
    // Left empty in the case that doesn't go, because the test returns before it reads this field.
    std::string rcptTo;  // as sent and recorded
};

void PrintTo(const InternationalCase& c, std::ostream* os)
{
    *os << c.name;
}

class AiosmtpdInternationalTest : public ::testing::TestWithParam<InternationalCase> {
protected:
    test::ScratchDir scratch_;
};

// Written as byte escapes, so the value doesn't depend on the encoding of the source. Both sides
// of the @ are non-ASCII.
const std::string kUtf8Local = "\xe7\x94\xa8\xe6\x88\xb7@\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95";
// The literal is split because a hex escape takes in as many hex digits as follow, and the c of
// "cher" is one. Joined up, the escape would no longer be a single byte.
const std::string kUtf8Domain = "user@b\xc3\xbc" "cher.example";

TEST_P(AiosmtpdInternationalTest, TheEnvelopeFollowsTheOffer)
{
    const InternationalCase& c = GetParam();
    test::AiosmtpdOptions options;
    options.smtputf8 = c.smtputf8;
    test::AiosmtpdPeer peer(scratch_.Path() + "/mail", options);
    ASSERT_TRUE(peer.Error().empty()) << peer.Error();
    test::RecordingRelay relay(peer.Port());
    ASSERT_NE(relay.Port(), 0);
    SmtpMailer mailer(c.to, "from@example.org", "International", "hello\n", "127.0.0.1", relay.Port(), false);
    mailer.Send();
    ASSERT_TRUE(relay.WaitForConnectionsEnded(1, 10s));
    const std::string sent = relay.FromClient();
    // Drops the EHLO line with its CRLF, so the checks below start at the first command that
    // depends on the address.
    const std::string afterEhlo = sent.substr(sent.find("\r\n") + 2);
    if (!c.goes) {
        // This reply is composed by the mailer, which is why it has no CRLF at the end, unlike the
        // server's 250 line further down.
        EXPECT_EQ(mailer.GetResponse(), "553 5.6.7 The address has a non-ASCII local part, which needs SMTPUTF8, "
                                        "and the server does not offer it (" + c.to + ")");
        EXPECT_EQ(afterEhlo, "QUIT\r\n");
        EXPECT_EQ(mailer.GetOutcome().recipients.at(0).fate, RecipientFate::Refused);
        return;
    }
    EXPECT_EQ(mailer.GetResponse(), "250 2.0.0 Message accepted for delivery\r\n");
    const std::string mailLine = afterEhlo.substr(0, afterEhlo.find("\r\n") + 2);
    // aiosmtpd offers SIZE, so the size is always declared.
    EXPECT_EQ(mailLine.rfind("MAIL FROM:<from@example.org> SIZE=", 0), 0U) << mailLine;
    // Checks both directions: the parameter must be there when the server offered it and must be
    // absent when it didn't.
    EXPECT_EQ(mailLine.ends_with(" SMTPUTF8\r\n"), c.smtputf8) << mailLine;
    // Searching backwards from position 0 can match just at the start, so this is a prefix test:
    // RCPT TO must follow the MAIL FROM line directly.
    EXPECT_EQ(afterEhlo.substr(mailLine.size()).rfind("RCPT TO:<" + c.rcptTo + ">\r\n", 0), 0U) << afterEhlo;
    // The closing bracket is part of the search text, so the record has to hold this one recipient
    // and no second. The address is looked for as raw UTF-8, not as JSON escapes.
    EXPECT_NE(peer.Envelope().find("\"rcpt_tos\": [\"" + c.rcptTo + "\"]"), std::string::npos) << peer.Envelope();
}

// Two addresses, each with and without the offer. A non-ASCII domain can still go without SMTPUTF8
// in its xn-- form, but a local part has no such form, so that case alone is refused.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AiosmtpdInternationalTest,
    ::testing::Values(InternationalCase{"Utf8LocalPartOffered", true, kUtf8Local, true, kUtf8Local},
                      InternationalCase{"Utf8LocalPartNotOffered", false, kUtf8Local, false, ""},
                      InternationalCase{"ULabelDomainOffered", true, kUtf8Domain, true, kUtf8Domain},
                      InternationalCase{"ULabelDomainNotOffered", false, kUtf8Domain, true,
                                        "user@xn--bcher-kva.example"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
