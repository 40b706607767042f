// SIZE, 8BITMIME and SMTPUTF8 against the scripted server: the exact
// envelope each offer gets, the refusals made before any byte of the
// message goes, and the recipients they settle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "EightBitDowngrade.h"
#include "DataStream.h"
#include "ScriptedSmtpServer.h"
#include "SessionLimits.h"
#include "SmtpMailer.h"
#include "SmtpSession.h"
#include "TransactionPlan.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using test::Greet;
using test::OnData;
using test::OnLine;
using test::ScriptedSmtpServer;

// One step stands for one thing the client sends: in lock-step kOk answers MAIL FROM or a single
// RCPT TO, kGoAhead answers DATA, kQueued the end of the message and kBye the QUIT. Scripts are
// played in order, so one step too many or too few puts the later replies against the wrong
// commands.
const test::ServerStep kGreeting = Greet("220 scripted ESMTP\r\n");
const test::ServerStep kOk = OnLine("250 ok\r\n");
const test::ServerStep kGoAhead = OnLine("354 go ahead\r\n");
const test::ServerStep kQueued = OnData("250 queued as 7\r\n");
const test::ServerStep kBye = OnLine("221 bye\r\n");

// The line with the leading dot makes the text on the wire longer than the string itself, so tests
// that use it can tell a declared size from the number of bytes sent.
const std::string kAsciiMessage =
    "From: from@example.org\r\nTo: to@example.org\r\nSubject: plain\r\nDate: Thu, 31 Dec 2026 06:00:00 +0000\r\n"
    "Message-ID: <1@example.org>\r\n\r\nfirst line\r\n.a line with a leading dot\r\nlast\r\n";
// Only the body holds 8-bit bytes; the header is ASCII, so BODY=8BITMIME or a conversion is at
// stake, not SMTPUTF8. The literal is split after \x9f because a hex escape takes in every hex
// digit that follows, and the next letter is an "e".
const std::string kEightBitMessage =
    "From: from@example.org\r\nTo: to@example.org\r\nSubject: 8-bit\r\nDate: Thu, 31 Dec 2026 06:00:00 +0000\r\n"
    "Message-ID: <2@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n\r\nGr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\r\n";
// The reverse of the message above: raw UTF-8 in From and Subject over an ASCII body, so what it
// needs is SMTPUTF8.
const std::string kUtf8HeaderMessage =
    "From: J\xc3\xbcrgen <from@example.org>\r\nTo: to@example.org\r\nSubject: \xe4\xbd\xa0\xe5\xa5\xbd\r\n"
    "Date: Thu, 31 Dec 2026 06:00:00 +0000\r\nMessage-ID: <3@example.org>\r\n\r\nhello\r\n";

constexpr std::int16_t kToRecipient = kTo;
// Both the local part and the domain are non-ASCII. A domain can fall back to its A-label, but a
// local part has no such ASCII form, so this address cannot go to a server without SMTPUTF8.
const std::string kUtf8Local = "\xe7\x94\xa8\xe6\x88\xb7@\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95";
// Non-ASCII in the domain alone, which leaves the A-label as a way out. The literal is split so
// that the "c" of "cher" is not read as part of the hex escape.
const std::string kUtf8Domain = "user@b\xc3\xbc" "cher.example";

// Holds its values itself, so a test can look at them after SendTo has destroyed the server and
// the mailer.
struct Sent {
    std::string received;
    std::string response;
    DeliveryOutcome outcome;
};

// Runs one whole session on one connection. `after` must hold a step for each thing the mailer
// sends after EHLO, the closing QUIT included; `to` is one address, or two joined by ", ".
Sent SendTo(const std::string& ehlo, const std::vector<test::ServerStep>& after, const std::string& to,
            const std::string& message)
{
    std::vector<test::ServerStep> script{kGreeting, OnLine(ehlo)};
    script.insert(script.end(), after.begin(), after.end());
    ScriptedSmtpServer server({script});
    // A second recipient after ", ".
    const std::size_t comma = to.find(", ");
    // With no comma, find gives npos and substr(0, npos) is the whole string, so a single address
    // needs no branch of its own.
    SmtpMailer mailer(to.substr(0, comma), "from@example.org", "", "", "127.0.0.1", server.Port(), false);
    // Only the first ", " splits the string; a third address would stay glued to the second.
    if (comma != std::string::npos) {
        EXPECT_TRUE(mailer.AddRecipient(to.substr(comma + 2), kToRecipient));
    }
    mailer.SetPrebuiltMessage(message);
    mailer.Send();
    // The transcript is read after the connection has ended, so that the QUIT is in it. It has to
    // be an EXPECT: the fatal ASSERT macros do not compile in a function that returns a value.
    EXPECT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    return {server.Received(0), mailer.GetResponse(), mailer.GetOutcome()};
}

std::string EhloWith(const std::string& offers)
{
    // The hyphen marks a reply with more lines to come, so `offers` must close it with a line that
    // starts "250 " with a space; a lone offer is such a line.
    return "250-scripted\r\n" + offers;
}

// The envelope text expected on the wire. `mailFrom` is a full command line with its parameters
// and CR LF, while the recipients are bare addresses that get wrapped here.
std::string Envelope(const std::string& mailFrom, const std::vector<std::string>& rcptTo)
{
    std::string text = mailFrom;
    for (const std::string& to : rcptTo) text += "RCPT TO:<" + to + ">\r\n";
    return text + "DATA\r\n";
}

class SessionExtensions : public ::testing::Test {
protected:
    // A member, so that the short limits are in force before the test body starts and last until
    // it ends; a session stuck on a script that does not fit it then gives up within seconds.
    ScopedSessionLimitsForTesting limits_{{2s, 2s, 2s, 2s}};
};

TEST_F(SessionExtensions, DeclaredSizeCountsTheMessageUnstuffedWithoutTheEndLine)
{
    // The text has CR LF ends and a line with a leading dot, counted once.
    EXPECT_EQ(DeclaredSize(kAsciiMessage), kAsciiMessage.size());
    // Four bytes as written. Dot-stuffed the line would take five, and the closing dot line three
    // more, so either mistake shows in the number.
    EXPECT_EQ(DeclaredSize(".x\r\n"), 4U);
    // The stream ends an unended last line.
    EXPECT_EQ(DeclaredSize("x"), 3U);
}

struct SizeCase {
    const char* name;
    long offset;  // the limit minus the message's size
    bool sent;
};

// SessionExtensions is already a gtest Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SizeLimit : public SessionExtensions, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLimit, TheMessageGoesOnlyWithinTheAnnouncedLimit)
{
    const SizeCase& c = GetParam();
    const std::size_t size = kAsciiMessage.size();
    // For a message of 200 bytes the offsets 1, 0 and -1 would announce 201, 200 and 199. The
    // limit is inclusive: the message that equals it still goes.
    const std::string limit = std::to_string(static_cast<long>(size) + c.offset);
    const std::string mailFrom = "MAIL FROM:<from@example.org> SIZE=" + std::to_string(size) + "\r\n";
    // The script differs with the outcome: a refused message leaves the server nothing to answer
    // after EHLO but the QUIT.
    const Sent sent = c.sent ? SendTo(EhloWith("250 SIZE " + limit + "\r\n"), {kOk, kOk, kGoAhead, kQueued, kBye},
                                      "to@example.org", kAsciiMessage)
                             : SendTo(EhloWith("250 SIZE " + limit + "\r\n"), {kBye}, "to@example.org", kAsciiMessage);
    // The EHLO line is cut from the transcript, not spelled out, so the test does not depend on
    // the host name the client gives. The + 2 keeps its CR LF.
    const std::string ehlo = sent.received.substr(0, sent.received.find("\r\n") + 2);
    if (c.sent) {
        EXPECT_EQ(sent.received, ehlo + Envelope(mailFrom, {"to@example.org"}) + DataStreamText(kAsciiMessage) +
                                     "QUIT\r\n");
        EXPECT_EQ(sent.response, "250 queued as 7\r\n");
        return;
    }
    // Not a byte of the message, nor MAIL FROM.
    EXPECT_EQ(sent.received, ehlo + "QUIT\r\n");
    // A refusal made here is worded like a server's reply, with a basic and an enhanced code, but
    // has no CR LF at its end, unlike the replies that come from the server.
    EXPECT_EQ(sent.response, "552 5.3.4 Message size exceeds fixed maximum message size (the message is " +
                                 std::to_string(size) + " bytes, the server takes at most " + limit + ")");
    EXPECT_EQ(sent.outcome.local.cause, LocalCause::MessageTooLarge);
    // Fatal on purpose: the lines below index the first recipient.
    ASSERT_EQ(sent.outcome.recipients.size(), 1U);
    EXPECT_EQ(sent.outcome.recipients[0].fate, RecipientFate::Refused);
    EXPECT_EQ(sent.outcome.recipients[0].code, 552);
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeLimit,
                         ::testing::Values(SizeCase{"Under", 1, true}, SizeCase{"Equal", 0, true},
                                           SizeCase{"Over", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// By RFC 1870 a SIZE of 0 means that no fixed maximum is in force. Taken as a real limit it would
// refuse every message that is not empty.
TEST_F(SessionExtensions, SizeZeroNamesNoLimitButTheSizeIsDeclared)
{
    const Sent sent = SendTo(EhloWith("250 SIZE 0\r\n"), {kOk, kOk, kGoAhead, kQueued, kBye}, "to@example.org",
                             kAsciiMessage);
    EXPECT_NE(sent.received.find("MAIL FROM:<from@example.org> SIZE=" + std::to_string(kAsciiMessage.size()) +
                                 "\r\n"),
              std::string::npos);
    EXPECT_EQ(sent.response, "250 queued as 7\r\n");
}

// With PIPELINING the parameters ride in the one write of the envelope.
TEST_F(SessionExtensions, APipelinedEnvelopeCarriesTheSize)
{
    const std::string size = std::to_string(kAsciiMessage.size());
    // Three replies come in one step, once the three envelope lines are in. SendTo does not fit
    // here, because its result keeps the joined transcript and not the separate reads.
    ScriptedSmtpServer server({{kGreeting, OnLine("250-scripted\r\n250-PIPELINING\r\n250 SIZE 100000\r\n"),
                                test::OnLines(3, "250 ok\r\n250 ok\r\n354 go ahead\r\n"), kQueued, kBye}});
    SmtpMailer mailer("to@example.org", "from@example.org", "", "", "127.0.0.1", server.Port(), false);
    mailer.SetPrebuiltMessage(kAsciiMessage);
    mailer.Send();
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    const std::vector<std::string> reads = server.Reads(0);
    ASSERT_GE(reads.size(), 3u);
    // Read 0 is the EHLO, so read 1 is the envelope. Comparing it whole shows that the three
    // commands arrived together and that the parameter did not split the group.
    EXPECT_EQ(reads[1], "MAIL FROM:<from@example.org> SIZE=" + size + "\r\nRCPT TO:<to@example.org>\r\nDATA\r\n");
    EXPECT_EQ(mailer.GetResponse(), "250 queued as 7\r\n");
}

// Each case: what the server offers, the recipients, the message, and the
// envelope it gets; an empty envelope means the message was refused here.
struct EnvelopeCase {
    const char* name;
    std::string offers;  // the EHLO lines after the first
    // One address, or two joined by ", " as SendTo takes them.
    std::string to;
    std::string message;
    std::string mailFrom;
    // The addresses as they go on the wire, which can be fewer than in `to` or spelled otherwise,
    // such as an A-label domain.
    std::vector<std::string> rcptTo;
    std::string response;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const EnvelopeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EnvelopeFor : public SessionExtensions, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(EnvelopeFor, TheOfferAndTheMessage)
{
    const EnvelopeCase& c = GetParam();
    const bool goes = !c.rcptTo.empty();
    std::vector<test::ServerStep> after;
    if (goes) {
        // One 250 for MAIL FROM and one for each recipient expected on the wire, not for each in
        // `to`. OneRecipientCannotGo names two and sends one, so it gets two of them, not three.
        after.assign(c.rcptTo.size() + 1, kOk);
        after.insert(after.end(), {kGoAhead, kQueued, kBye});
    } else {
        after = {kBye};
    }
    const Sent sent = SendTo(EhloWith(c.offers), after, c.to, c.message);
    const std::string ehlo = sent.received.substr(0, sent.received.find("\r\n") + 2);
    const std::string rest = sent.received.substr(ehlo.size());
    EXPECT_EQ(sent.response, c.response);
    if (!goes) {
        EXPECT_EQ(rest, "QUIT\r\n");
        // A refusal of the whole message must settle its recipients as well, or they would still
        // look undecided.
        for (const RecipientOutcome& recipient : sent.outcome.recipients) {
            EXPECT_EQ(recipient.fate, RecipientFate::Refused) << recipient.address;
        }
        return;
    }
    // The message as it came, or its 7-bit form for a server without 8BITMIME.
    const bool converted = FindEightBit(c.message).body && c.offers.find("8BITMIME") == std::string::npos;
    // The expected text comes from the same conversion the mailer should use, so this shows that
    // it is applied, not that it is right; AConvertedMessageHasNoEightBitByteAndTheSameText checks
    // the content against literal text.
    const std::string text = converted ? DowngradeToSevenBit(c.message).value_or("") : c.message;
    EXPECT_EQ(rest, Envelope(c.mailFrom, c.rcptTo) + DataStreamText(text) + "QUIT\r\n");
    if (converted) {
        // Looks at the whole of what followed EHLO, envelope included, and not just at the body.
        EXPECT_FALSE(HasEightBitByte(rest)) << "an 8-bit byte went to a server that did not ask for one";
    }
}

const std::string kPlainFrom = "MAIL FROM:<from@example.org>\r\n";
const std::string kQueuedReply = "250 queued as 7\r\n";
// Built from kUtf8Local, so it must stay below it: strings at namespace scope are initialised in
// their order within the file. It has no CR LF, as the refusal is made here.
const std::string kAddressRefused = "553 5.6.7 The address has a non-ASCII local part, which needs SMTPUTF8, and "
                                    "the server does not offer it (" + kUtf8Local + ")";

// Most offers are tried with and without. The exact comparison also fixes the order of the
// parameters: SIZE, then BODY, then SMTPUTF8. In OneRecipientCannotGo the server's 250 is wrapped
// in a 554, because not every recipient got the message, though one did. The names become part of
// the test names, so they must be unique and hold letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeFor,
    ::testing::Values(
        EnvelopeCase{"NoOfferAsciiMessage", "250 HELP\r\n", "to@example.org", kAsciiMessage, kPlainFrom,
                     {"to@example.org"}, kQueuedReply},
        EnvelopeCase{"EightBitWithOffer", "250 8BITMIME\r\n", "to@example.org", kEightBitMessage,
                     "MAIL FROM:<from@example.org> BODY=8BITMIME\r\n", {"to@example.org"}, kQueuedReply},
        EnvelopeCase{"EightBitWithoutOfferIsConverted", "250 HELP\r\n", "to@example.org", kEightBitMessage,
                     kPlainFrom, {"to@example.org"}, kQueuedReply},
        EnvelopeCase{"AsciiMessageGetsNoBody", "250 8BITMIME\r\n", "to@example.org", kAsciiMessage, kPlainFrom,
                     {"to@example.org"}, kQueuedReply},
        EnvelopeCase{"EveryOffer", "250-SIZE 100000\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", kUtf8Local,
                     kEightBitMessage,
                     "MAIL FROM:<from@example.org> SIZE=" + std::to_string(kEightBitMessage.size()) +
                         " BODY=8BITMIME SMTPUTF8\r\n",
                     {kUtf8Local}, kQueuedReply},
        EnvelopeCase{"Utf8LocalPartWithOffer", "250 SMTPUTF8\r\n", kUtf8Local, kAsciiMessage,
                     "MAIL FROM:<from@example.org> SMTPUTF8\r\n", {kUtf8Local}, kQueuedReply},
        EnvelopeCase{"Utf8LocalPartWithoutOffer", "250 8BITMIME\r\n", kUtf8Local, kAsciiMessage, "", {},
                     kAddressRefused},
        EnvelopeCase{"ULabelDomainWithOffer", "250 SMTPUTF8\r\n", kUtf8Domain, kAsciiMessage,
                     "MAIL FROM:<from@example.org> SMTPUTF8\r\n", {kUtf8Domain}, kQueuedReply},
        EnvelopeCase{"ULabelDomainWithoutOfferGoesByItsALabel", "250 HELP\r\n", kUtf8Domain, kAsciiMessage,
                     kPlainFrom, {"user@xn--bcher-kva.example"}, kQueuedReply},
        // The recipient who cannot go is refused on its own; the other gets the message.
        EnvelopeCase{"OneRecipientCannotGo", "250 HELP\r\n", kUtf8Local + ", to@example.org", kAsciiMessage,
                     kPlainFrom, {"to@example.org"}, "554 Transaction failed: " + kQueuedReply},
        EnvelopeCase{"Utf8HeaderWithOffer", "250 SMTPUTF8\r\n", "to@example.org", kUtf8HeaderMessage,
                     "MAIL FROM:<from@example.org> SMTPUTF8\r\n", {"to@example.org"}, kQueuedReply},
        EnvelopeCase{"Utf8HeaderWithoutOffer", "250 8BITMIME\r\n", "to@example.org", kUtf8HeaderMessage, "", {},
                     "554 5.6.9 The message header holds UTF-8, which needs SMTPUTF8, and the server does not "
                     "offer it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionExtensions, AConvertedMessageHasNoEightBitByteAndTheSameText)
{
    const Sent sent = SendTo(EhloWith("250 HELP\r\n"), {kOk, kOk, kGoAhead, kQueued, kBye}, "to@example.org",
                             kEightBitMessage);
    // The 6 is the length of the DATA line, so the text starts at the first header line.
    const std::size_t data = sent.received.find("DATA\r\n") + 6;
    const std::string text = sent.received.substr(data);
    EXPECT_NE(text.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Content-Transfer-Encoding: 8bit"), std::string::npos);
    // Each 8-bit byte becomes "=" and two hex digits: C3 BC turns into =C3=BC. The match runs from
    // the blank line after the header to the closing dot line, so it covers the entire body.
    EXPECT_NE(text.find("\r\n\r\nGr=C3=BC=C3=9Fe aus K=C3=B6ln\r\n.\r\n"), std::string::npos);
}

TEST_F(SessionExtensions, TheRecipientRefusedForItsLocalPartIsSettledWithItsOwnText)
{
    // The script has two 250 replies before the 354, for MAIL FROM and for the one recipient who
    // can go; the refused one costs no command.
    const Sent sent = SendTo(EhloWith("250 HELP\r\n"), {kOk, kOk, kGoAhead, kQueued, kBye},
                             kUtf8Local + ", to@example.org", kAsciiMessage);
    ASSERT_EQ(sent.outcome.recipients.size(), 2U);
    // The outcomes keep the order in which the recipients were given, so index 0 is the address
    // that could not go.
    EXPECT_EQ(sent.outcome.recipients[0].fate, RecipientFate::Refused);
    EXPECT_EQ(sent.outcome.recipients[0].code, 553);
    // The recipient's own text is the plain refusal, while the response for the whole message is
    // the 554 that wraps the server's last reply.
    EXPECT_EQ(sent.outcome.recipients[0].text, kAddressRefused);
    EXPECT_EQ(RecipientOutcomeText(sent.outcome.recipients[0]), kAddressRefused);
    EXPECT_EQ(sent.outcome.recipients[1].fate, RecipientFate::Accepted);
}

// 550 alone cannot tell an unknown mailbox from a policy's refusal; the
// enhanced code can, and each recipient keeps its own.
TEST_F(SessionExtensions, EachRecipientKeepsItsEnhancedCodeAndWhatItMeans)
{
    // With no PIPELINING on offer the commands go one at a time, so the mailer knows both refusals
    // before it would send DATA, and the script goes straight to the QUIT.
    const Sent sent =
        SendTo(EhloWith("250 ENHANCEDSTATUSCODES\r\n"),
               {OnLine("250 2.1.0 ok\r\n"), OnLine("550 5.1.1 <gone@example.org>: Recipient address rejected\r\n"),
                OnLine("550 5.7.1 <to@example.org>: Relay access denied\r\n"), kBye},
               "gone@example.org, to@example.org", kAsciiMessage);
    ASSERT_EQ(sent.outcome.recipients.size(), 2U);
    const RecipientOutcome& gone = sent.outcome.recipients[0];
    const RecipientOutcome& relay = sent.outcome.recipients[1];
    EXPECT_EQ(gone.fate, RecipientFate::Refused);
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(gone.enhanced, (EnhancedCode{5, 1, 1}));
    EXPECT_EQ(ReasonOf(gone.enhanced), RefusalReason::NoSuchMailbox);
    EXPECT_EQ(relay.fate, RecipientFate::Refused);
    EXPECT_EQ(relay.enhanced, (EnhancedCode{5, 7, 1}));
    EXPECT_EQ(RecipientOutcomeText(relay),
              "550 5.7.1 <to@example.org>: Relay access denied (refused by the server's policy)");
    // Nobody took it, so no message text went.
    EXPECT_EQ(sent.received.find("DATA"), std::string::npos);
}

struct ReasonCase {
    const char* name;
    int code;
    std::string text;
    RefusalReason reason;
    // What RecipientOutcomeText must give, to the byte, a trailing CR LF included where there is
    // one.
    std::string shown;
};

void PrintTo(const ReasonCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecipientReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(RecipientReason, TheEnhancedCodeSaysWhatTheBasicCodeCannot)
{
    const ReasonCase& c = GetParam();
    // The enhanced code is parsed from the reply and not listed in the case, so parsing and
    // meaning are tested together. For "550 4.1.1 odd" the class 4 does not fit the 5 of the basic
    // code, and the reason must come out as Unstated.
    RecipientOutcome recipient{"a@example.org", RecipientFate::Refused, c.code, c.text,
                               ReadEnhancedCode(c.code, c.text)};
    EXPECT_EQ(ReasonOf(recipient.enhanced), c.reason);
    EXPECT_EQ(RecipientOutcomeText(recipient), c.shown);
}

// The shown text has two forms: with a known reason the CR LF is dropped and the reason follows in
// brackets; with Unstated the reply comes back unchanged, CR LF included. The two 552 cases share
// a basic code and differ only by 5.2.2 and 5.3.4, a full mailbox against a message too large.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecipientReason,
    ::testing::Values(
        ReasonCase{"UnknownUser", 550, "550 5.1.1 No such user\r\n", RefusalReason::NoSuchMailbox,
                   "550 5.1.1 No such user (the mailbox does not exist)"},
        ReasonCase{"Policy", 550, "550 5.7.1 Relay access denied\r\n", RefusalReason::Policy,
                   "550 5.7.1 Relay access denied (refused by the server's policy)"},
        ReasonCase{"MailboxFull", 552, "552 5.2.2 Over quota\r\n", RefusalReason::MailboxFull,
                   "552 5.2.2 Over quota (the mailbox is full)"},
        ReasonCase{"TooLarge", 552, "552 5.3.4 Message too big\r\n", RefusalReason::TooLarge,
                   "552 5.3.4 Message too big (the message is too large)"},
        // Without an enhanced code, or one whose class is not the reply's, the text stays as it came.
        ReasonCase{"NoEnhancedCode", 550, "550 No such user\r\n", RefusalReason::Unstated, "550 No such user\r\n"},
        ReasonCase{"ClassMismatch", 550, "550 4.1.1 odd\r\n", RefusalReason::Unstated, "550 4.1.1 odd\r\n"},
        ReasonCase{"OtherSystemStatus", 554, "554 5.3.0 Other\r\n", RefusalReason::Unstated, "554 5.3.0 Other\r\n"},
        ReasonCase{"Conversion", 554, "554 5.6.3 Conversion required\r\n", RefusalReason::Content,
                   "554 5.6.3 Conversion required (the content or its encoding is not accepted)"},
        // RFC 6531's own codes say it in their text.
        ReasonCase{"InternationalAddress", 553, "553 5.6.7 Non-ASCII addresses not permitted\r\n",
                   RefusalReason::Unstated, "553 5.6.7 Non-ASCII addresses not permitted\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
