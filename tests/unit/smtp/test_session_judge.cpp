// The judge: replies and local failures noted as typed values, and the text
// each stands for made only when the outcome is shown, as it always read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "DeliveryOutcome.h"
#include "Judge.h"

namespace mailagent {
namespace {

// One failure noted on this side: where it happened, why, and the detail, followed by the whole
// text that OutcomeText must build from the three. An empty detail is a case of its own, since the
// text then has no parentheses.
struct LocalCase {
    const char* name;
    Stage stage;
    LocalCause cause;
    std::string detail;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const LocalCase& c, std::ostream* os)
{
    *os << c.name;
}

class LocalFailureText : public ::testing::TestWithParam<LocalCase> {};

// Notes a failure over an earlier reply, then checks the typed fields first and the text last,
// because the text is made from those fields on demand and is not stored in the outcome.
TEST_P(LocalFailureText, ReadsAsItAlwaysDid)
{
    const LocalCase& c = GetParam();
    DeliveryOutcome outcome;
    // The 250 goes in first so that there is something to wipe out. On a fresh outcome, the checks
    // for a zero code and an empty text could pass even if NoteFailure cleared nothing.
    NoteReply(outcome, Stage::RcptTo, Reply{250, "250 ok\r\n"});
    NoteFailure(outcome, c.stage, c.cause, c.detail);
    EXPECT_EQ(outcome.origin, ReplyOrigin::Mailer);
    EXPECT_EQ(outcome.code, 0) << "no code is read back out of a fixed text";
    EXPECT_FALSE(outcome.enhanced.has_value());
    EXPECT_TRUE(outcome.text.empty()) << "a server's text is no longer the outcome's";
    EXPECT_EQ(OutcomeText(outcome), c.text);
}

// The rows fix where the detail lands. "Broken pipe" at MailFrom reads "(Broken pipe while sending
// MAIL FROM)", with the stage named; a TLS failure puts its detail after a colon without a stage;
// a mechanism not offered begins with the detail, as in "PLAIN Authentication not supported".
INSTANTIATE_TEST_SUITE_P(
    Causes, LocalFailureText,
    ::testing::Values(
        LocalCase{"NoRecipient", Stage::Connect, LocalCause::NoRecipient, "",
                  "451 Requested action aborted: local error: No recipient address given"},
        LocalCase{"ServerUnresolved", Stage::Connect, LocalCause::ServerUnresolved,
                  "cannot resolve relay.invalid: no such name",
                  "451 Requested action aborted: local error in processing (cannot resolve "
                  "relay.invalid: no such name)"},
        LocalCase{"NoMailExchangers", Stage::Connect, LocalCause::NoMailExchangers, "example.org",
                  "451 Requested action aborted: No MX records ascertained (for example.org)"},
        LocalCase{"ConnectFailed", Stage::Connect, LocalCause::ConnectFailed,
                  "127.0.0.1 port 25: Connection refused",
                  "554 Transaction failed: server connect error (127.0.0.1 port 25: Connection "
                  "refused)"},
        LocalCase{"SendBroke", Stage::MailFrom, LocalCause::SendBroke, "Broken pipe",
                  "554 MAIL FROM sending error (Broken pipe while sending MAIL FROM)"},
        LocalCase{"ReceiveBroke", Stage::Message, LocalCause::ReceiveBroke, "timed out",
                  "554 DATA, server response error (actual send) (timed out while sending end of "
                  "data -- message may be sent more than once)"},
        LocalCase{"TlsFailed", Stage::TlsHandshake, LocalCause::TlsFailed, "timed out",
                  "554 Transaction failed: TLS handshake error: timed out"},
        LocalCase{"MechanismNotOffered", Stage::AuthLogin, LocalCause::MechanismNotOffered, "PLAIN",
                  "554 PLAIN Authentication not supported by SMTP server!"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply's code and full text, with the enhanced code to be found in them; nullopt means that the
// text holds none that counts.
struct EnhancedCase {
    const char* name;
    int code;
    std::string text;
    std::optional<EnhancedCode> enhanced;
};

void PrintTo(const EnhancedCase& c, std::ostream* os)
{
    *os << c.name;
}

class EnhancedCodeTest : public ::testing::TestWithParam<EnhancedCase> {};

TEST_P(EnhancedCodeTest, IsReadFromTheReply)
{
    const EnhancedCase& c = GetParam();
    // The code is passed beside the text because the enhanced class is checked against it: 550
    // with "5.1.1" gives {5, 1, 1}, while 550 with "4.1.1" gives nothing.
    EXPECT_EQ(ReadEnhancedCode(c.code, c.text), c.enhanced);
}

// The later parts may have three digits but not four, so "4.123.999" is read and "5.1000.1" is
// not. All three parts are needed, and a letter right after the last digit, as in "2.4.6a", rules
// the code out. A hyphen after the reply code, as in "421-4.7.0", does not.
INSTANTIATE_TEST_SUITE_P(
    Replies, EnhancedCodeTest,
    ::testing::Values(
        EnhancedCase{"Plain", 550, "550 5.1.1 No such user\r\n", EnhancedCode{5, 1, 1}},
        EnhancedCase{"ThreeDigitParts", 451, "451 4.123.999 Busy\r\n", EnhancedCode{4, 123, 999}},
        EnhancedCase{"AloneOnTheLine", 250, "250 2.0.0\r\n", EnhancedCode{2, 0, 0}},
        EnhancedCase{"MultiLine", 421, "421-4.7.0 Too many\r\n421 4.7.0 later\r\n", EnhancedCode{4, 7, 0}},
        EnhancedCase{"None", 250, "250 ok\r\n", std::nullopt},
        // RFC 3463: the class must be the reply's.
        EnhancedCase{"ClassDiffers", 550, "550 4.1.1 odd\r\n", std::nullopt},
        EnhancedCase{"FourDigitPart", 550, "550 5.1000.1 x\r\n", std::nullopt},
        EnhancedCase{"MissingDetail", 550, "550 5.1 x\r\n", std::nullopt},
        EnhancedCase{"AVersionNumber", 220, "220 2.4.6a server\r\n", std::nullopt},
        EnhancedCase{"Empty", 250, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Judge, NotesTheServersReplyWithItsEnhancedCode)
{
    DeliveryOutcome outcome;
    // This failure comes first to show that a later reply replaces it: the origin turns to Server
    // and the local cause goes back to None.
    NoteFailure(outcome, Stage::Connect, LocalCause::NoSocket);
    NoteReply(outcome, Stage::AuthPassword, Reply{535, "535 5.7.8 Authentication credentials invalid\r\n"});
    EXPECT_EQ(outcome.origin, ReplyOrigin::Server);
    EXPECT_EQ(outcome.local.cause, LocalCause::None);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(outcome.enhanced, (EnhancedCode{5, 7, 8}));
    EXPECT_EQ(OutcomeText(outcome), "535 5.7.8 Authentication credentials invalid\r\n");
    EXPECT_TRUE(LoginRefused(outcome));
}

// A stage and a code, with the two conclusions to be drawn from them.
struct ConclusionCase {
    const char* name;
    Stage stage;
    int code;  // 0: a local failure
    bool loginRefused;
    bool turnedAway;
};

TEST(Judge, ConcludesFromTheStageAndTheReplyAlone)
{
    // Neighbouring rows differ in one input to show what decides. At AuthPassword, 535 is a
    // refused login but 454 is not; 504 at AuthLogin refuses the mechanism, not the password. At
    // Greeting, 421 means turned away while 554 does not. A local failure leads to neither
    // conclusion at these stages.
    const ConclusionCase cases[] = {
        {"PasswordRefused", Stage::AuthPassword, 535, true, false},
        {"PlainRefused", Stage::AuthPlain, 535, true, false},
        {"MechanismRefused", Stage::AuthLogin, 504, false, false},
        {"PasswordPutOff", Stage::AuthPassword, 454, false, false},
        {"PasswordNotAnswered", Stage::AuthPassword, 0, false, false},
        {"TooManyConnections", Stage::Greeting, 421, false, true},
        {"GreetingRefused", Stage::Greeting, 554, false, false},
        {"GreetingNotAnswered", Stage::Greeting, 0, false, false},
        {"SenderPutOff", Stage::MailFrom, 451, false, false},
    };
    for (const ConclusionCase& c : cases) {
        DeliveryOutcome outcome;
        if (c.code == 0) {
            NoteFailure(outcome, c.stage, LocalCause::ReceiveBroke, "timed out");
        } else {
            // The text is made from the code alone, for example "535 x", so it has no enhanced
            // code and the conclusions must come from the stage and the code.
            NoteReply(outcome, c.stage, Reply{c.code, std::to_string(c.code) + " x\r\n"});
        }
        EXPECT_EQ(LoginRefused(outcome), c.loginRefused) << c.name;
        EXPECT_EQ(TurnedAwayAtConnect(outcome), c.turnedAway) << c.name;
    }
}

// The settings ask for a login the server cannot give: no retry mends it.
TEST(Judge, ALoginTheServerDoesNotOfferIsImpossible)
{
    const struct {
        LocalCause cause;
        bool impossible;
    } cases[] = {
        {LocalCause::AuthNotOffered, true},  {LocalCause::MechanismNotOffered, true},
        {LocalCause::ReceiveBroke, false},   {LocalCause::ConnectFailed, false},
        {LocalCause::MechanismUnknown, false},
    };
    for (const auto& c : cases) {
        DeliveryOutcome outcome;
        NoteFailure(outcome, Stage::AuthLogin, c.cause, "x");
        EXPECT_EQ(LoginImpossible(outcome), c.impossible) << static_cast<int>(c.cause);
        // Holds for the impossible rows too: a login that the server never offered was not refused
        // by it, so the two conclusions stay apart.
        EXPECT_FALSE(LoginRefused(outcome));
    }
    // The reverse case: a 535 to the password is a refusal, yet the login was possible.
    DeliveryOutcome refused;
    NoteReply(refused, Stage::AuthPassword, Reply{535, "535 5.7.8 no\r\n"});
    EXPECT_FALSE(LoginImpossible(refused));
}

// The same code can be right at one stage and wrong at another, so the stage is always part of the
// question: 354 is accepted after DATA but not after MAIL FROM, and 250 the other way round.
TEST(Judge, AcceptsWhatEachStageWaitsFor)
{
    EXPECT_TRUE(Accepts(Stage::MailFrom, 250));
    EXPECT_FALSE(Accepts(Stage::MailFrom, 354));
    EXPECT_TRUE(Accepts(Stage::Data, 354));
    EXPECT_FALSE(Accepts(Stage::Data, 250)) << "a 250 where 354 belongs is no go-ahead";
    EXPECT_TRUE(Accepts(Stage::StartTls, 220));
    EXPECT_FALSE(Accepts(Stage::StartTls, 250));
    EXPECT_FALSE(Accepts(Stage::Helo, 421));
}

}  // namespace
}  // namespace mailagent
