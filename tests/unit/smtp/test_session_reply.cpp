// Reading replies to their last line, with time limits and cancellation.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "TcpConnection.h"
#include "Registry.h"
#include "SmtpReply.h"
#include "LoopbackEndpoint.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using test::Greet;
using test::InPackets;
using test::ScriptedSmtpServer;
using test::ServerStep;

// One reply as it arrives in pieces, with the state, the printable text and the unused bytes
// expected once the pieces have been fed in order.
struct AssemblyCase {
    const char* name;
    std::vector<std::string> pieces;
    ReplyAssembler::State state;
    std::string text;
    std::string rest;  // bytes left over for the next reply
};

// Failed cases are then listed by name, not as a dump of their bytes.
void PrintTo(const AssemblyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyAssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

// Feeds the pieces in order and gathers what the assembler leaves. The leftover matters as much as
// the text, because it belongs to the next reply and must not be lost or counted twice.
TEST_P(ReplyAssemblyTest, EndsAtTheLastLine)
{
    const AssemblyCase& c = GetParam();
    ReplyAssembler reply;
    std::string rest;
    for (const std::string& piece : c.pieces) {
        // Feed returns how many bytes it used. From "250 ok\r\n354 go\r\n" it takes 8 of the 16,
        // and the substring from there, "354 go\r\n", is the rest; a piece used up whole adds an
        // empty string.
        const std::size_t taken = reply.Feed(piece);
        rest += piece.substr(taken);
    }
    EXPECT_EQ(reply.GetState(), c.state);
    EXPECT_EQ(reply.Text(), c.text);
    EXPECT_EQ(rest, c.rest);
}

// 1506 bytes in all: more than the text limit but far below the length limit, so the reply is
// complete and only its kept text is cut.
const std::string kLongLine = "250 " + std::string(1500, 'x') + "\r\n";
// The four bytes of "250 " and the ten extra take this 14 bytes past the length limit, and it has
// no line end. The case below therefore expects 14 bytes of 'y' left over.
const std::string kEndlessLine = "250 " + std::string(kReplyLengthLimit + 10, 'y');
using State = ReplyAssembler::State;

// A reply ends at the first line with no hyphen after its code, wherever the packets were split,
// even inside the code or between CR and LF. Continuation lines alone leave the state at NeedMore.
// The text limit cuts only what is kept: bytes beyond it are still consumed, so the next reply
// starts in the right place.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ReplyAssemblyTest,
    ::testing::Values(
        AssemblyCase{"OneLine", {"250 ok\r\n"}, State::Complete, "250 ok\r\n", ""},
        AssemblyCase{"CodeAndCrLfOnly", {"250\r\n"}, State::Complete, "250\r\n", ""},
        AssemblyCase{"BareLfEndsALine", {"250 ok\n"}, State::Complete, "250 ok\n", ""},
        AssemblyCase{"LinesInSeparatePieces",
                     {"250-a\r\n", "250-b\r\n", "250 AUTH LOGIN\r\n"},
                     State::Complete,
                     "250-a\r\n250-b\r\n250 AUTH LOGIN\r\n",
                     ""},
        AssemblyCase{"SplitInsideTheCode",
                     {"25", "0", "-a\r", "\n2", "50 b\r\n"},
                     State::Complete,
                     "250-a\r\n250 b\r\n",
                     ""},
        AssemblyCase{"NextReplyInTheSamePiece",
                     {"250 ok\r\n354 go\r\n"},
                     State::Complete,
                     "250 ok\r\n",
                     "354 go\r\n"},
        AssemblyCase{"ContinuationWithoutFinalLine",
                     {"250-a\r\n250-b\r\n"},
                     State::NeedMore,
                     "250-a\r\n250-b\r\n",
                     ""},
        AssemblyCase{"TextKeepsTheFirst1023Bytes",
                     {kLongLine + "221 bye\r\n"},
                     State::Complete,
                     kLongLine.substr(0, kReplyTextLimit),
                     "221 bye\r\n"},
        AssemblyCase{"ReplyThatNeverEnds",
                     {kEndlessLine},
                     State::TooLong,
                     kEndlessLine.substr(0, kReplyTextLimit),
                     std::string(14, 'y')},
        // Invalid UTF-8 and C1 controls become \xHH, one for each byte;
        // well-formed UTF-8 stays.
        AssemblyCase{"TextMadePrintable",
                     {"550 caf\xc3\xa9 \xff\xfe \xc2\x9b \xed\xa0\x80\r\n"},
                     State::Complete,
                     "550 caf\xc3\xa9 \\xff\\xfe \\xc2\\x9b \\xed\\xa0\\x80\r\n",
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of these is no reply at all: the attempt must end, never take it as
// a success or as a shorter reply.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ReplyAssemblyTest,
    ::testing::Values(
        AssemblyCase{"LineWithoutCode", {"garbage-line\r\nnext"}, State::Malformed, "garb", "age-line\r\nnext"},
        AssemblyCase{"FourDigits", {"2500 ok\r\n"}, State::Malformed, "2500", " ok\r\n"},
        AssemblyCase{"CodeShorterThanThree", {"25\r\n"}, State::Malformed, "25\r\n", ""},
        AssemblyCase{"EmptyLine", {"\r\n250 ok\r\n"}, State::Malformed, "\r\n", "250 ok\r\n"},
        AssemblyCase{"NoSuchReplyClass", {"650 ok\r\n"}, State::Malformed, "650 ", "ok\r\n"},
        AssemblyCase{"MixedCodes", {"250-a\r\n554 b\r\n"}, State::Malformed, "250-a\r\n554 b\r\n", ""},
        AssemblyCase{"NulHidesNoLine",
                     {std::string("250-AUTH LOGIN PLAIN\0\r\n250 STARTTLS\r\n", 37)},
                     State::Malformed,
                     "250-AUTH LOGIN PLAIN\\x00",
                     "\r\n250 STARTTLS\r\n"},
        AssemblyCase{"TerminalEscape",
                     {"550 \x1b]0;owned\x07\r\n"},
                     State::Malformed,
                     "550 \\x1b",
                     "]0;owned\x07\r\n"},
        AssemblyCase{"BareCarriageReturn", {"250 a\rb\r\n"}, State::Malformed, "250 a\\rb", "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The second line is at fault because its code, 251, differs from the 250 before it. Offending
// gives that line alone, without its line end and with the invalid byte as \xff.
TEST(ReplyAssembly, NamesTheOffendingLinePrintably)
{
    ReplyAssembler reply;
    reply.Feed("250-fine\r\n251 \xff other\r\n");
    ASSERT_EQ(reply.GetState(), State::Malformed);
    EXPECT_EQ(reply.Offending(), "251 \\xff other");
}

// A control byte ends the reply there, but the log gets the line to its end.
TEST(ReplyAssembly, TheOffendingLineGoesOnPastItsControlByte)
{
    ReplyAssembler reply;
    const std::string_view bytes = "550 5.7.1 \x1b[31mdenied\r\n";
    // Feed stops just after the escape byte, having taken 11 bytes. The caller still holds the
    // rest of the line and hands it to Offending to complete the text; without it, the line ends
    // at \x1b.
    const std::size_t taken = reply.Feed(bytes);
    ASSERT_EQ(reply.GetState(), State::Malformed);
    EXPECT_EQ(reply.Offending(bytes.substr(taken)), "550 5.7.1 \\x1b[31mdenied");
    EXPECT_EQ(reply.Offending(), "550 5.7.1 \\x1b");
}

// One rule for every text shown: the log sink's, with the lines' ends kept.
TEST(Printable, KeepsLineEndsAndShowsEveryOtherControlByteAsTheLogDoes)
{
    // The second input needs its explicit length because it holds a NUL. The rows after it are
    // UTF-8: valid characters stay, while overlong forms, a value above U+10FFFF and a sequence
    // cut short are escaped byte by byte.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"250 ok\r\n250 next\n", "250 ok\r\n250 next\n"},
        {std::string("a\0b\tc\x7f\x1b[2J\r", 11), "a\\x00b\\tc\\x7f\\x1b[2J\\r"},
        {"\xe2\x82\xac \xf0\x9f\x93\xa7", "\xe2\x82\xac \xf0\x9f\x93\xa7"},
        {"\xc0\xaf \xe0\x80\xaf \xf4\x90\x80\x80", "\\xc0\\xaf \\xe0\\x80\\xaf \\xf4\\x90\\x80\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.in), c.out) << c.in;
        // Escaping lengthens the text, for example one NUL byte becomes the four characters \x00.
        // The constant must bound this growth for every input.
        EXPECT_LE(Printable(c.in).size(), c.in.size() * kPrintableGrowth);
        // Shown again, it stays as it is: the log sink adds nothing.
        EXPECT_EQ(Printable(Printable(c.in)), Printable(c.in));
    }
    // Inputs with a CR or LF are left out, since line ends are where this rule and the log's part.
    // The last three rows remain to be compared.
    for (const auto& c : cases) {
        if (c.in.find('\n') == std::string::npos && c.in.find('\r') == std::string::npos) {
            EXPECT_EQ(Printable(c.in), PrintableLogText(c.in)) << c.in;
        }
    }
}

// A line end between two lines becomes one space, although it is two bytes long, and the one at
// the end leaves nothing behind. The code at the start of each line stays.
TEST(OneLine, DropsTheLineEndsAndJoinsTheLines)
{
    EXPECT_EQ(OneLine("552 5.3.4 Error: message file too big\r\n"), "552 5.3.4 Error: message file too big");
    EXPECT_EQ(OneLine("550-5.1.1 no such user\r\n550 5.1.1 see the help\r\n"),
              "550-5.1.1 no such user 550 5.1.1 see the help");
    EXPECT_EQ(OneLine("250 ok"), "250 ok");
}

using test::LoopbackEndpoint;

// One connection to a scripted server that plays `script`.
class ReplyReading : public ::testing::Test {
protected:
    // Must come first in each test, as the connection is not open before it. The server is made
    // before connecting because its port is known only from the running object.
    void Start(test::ServerScript script)
    {
        server_ = std::make_unique<ScriptedSmtpServer>(std::vector<test::ServerScript>{script});
        ASSERT_TRUE(connection_.Open(AF_INET));
        ASSERT_TRUE(connection_.Connect(LoopbackEndpoint(server_->Port()), DeadlineAfter(5s)));
    }

    // The order of these members matters: the signal takes its token from the stop source, and the
    // connection takes the signal. Destruction runs in reverse, so the connection goes before the
    // server and the signal it was given.
    std::stop_source stop_;
    CancelSignal cancel_{stop_.get_token()};
    std::unique_ptr<ScriptedSmtpServer> server_;
    TcpConnection connection_{cancel_};
};

TEST_F(ReplyReading, JoinsALinePerPacketAndKeepsTheNextReply)
{
    // The third packet holds the end of the first reply and all of the second. The second read
    // must find "221 x" among bytes already received, so they have to survive between the two
    // calls.
    Start({InPackets(Greet(""), {"250-first\r\n", "250-second\r\n", "250 AUTH PLAIN\r\n221 x\r\n"})});
    Reply reply;
    std::string cause;
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), reply, cause)) << cause;
    EXPECT_EQ(reply.text, "250-first\r\n250-second\r\n250 AUTH PLAIN\r\n");
    EXPECT_EQ(reply.code, 250);
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), reply, cause)) << cause;
    EXPECT_EQ(reply.text, "221 x\r\n");
    EXPECT_EQ(reply.code, 221);
}

TEST_F(ReplyReading, DropsTheRestOfALongReplyAndReadsTheNextOne)
{
    // The read returns the first part of the 1506-byte line but must consume all of it. Otherwise
    // the next call would take the remaining 'x' bytes for the start of a reply.
    Start({InPackets(Greet(""), {kLongLine, "250 next\r\n"})});
    Reply reply;
    std::string cause;
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), reply, cause)) << cause;
    EXPECT_EQ(reply.text, kLongLine.substr(0, kReplyTextLimit));
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), reply, cause)) << cause;
    EXPECT_EQ(reply.text, "250 next\r\n");
}

TEST_F(ReplyReading, FailsAReplyThatNeverEnds)
{
    Start({Greet("250 " + std::string(kReplyLengthLimit + 100, 'z'))});
    // Filled in beforehand to show that a failed read leaves the caller's reply as it was and
    // reports only through the cause.
    Reply reply{1, "before"};
    std::string cause;
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(5s), reply, cause));
    EXPECT_EQ(reply.text, "before");
    EXPECT_EQ(cause, "reply longer than 65536 bytes");
}

// A close is a break, never an empty reply that the next command follows.
TEST_F(ReplyReading, AServerThatClosesFirstBreaksTheRead)
{
    Start({test::CloseAt()});
    Reply reply;
    std::string cause;
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(5s), reply, cause));
    EXPECT_EQ(cause, "connection closed by the server");
}

TEST_F(ReplyReading, AServerThatClosesInsideAReplyFails)
{
    // The line itself is whole, but its hyphen promises another. The close therefore breaks the
    // reply, and the part received is not passed off as a complete one.
    Start({Greet("250-part\r\n"), test::CloseAt()});
    Reply reply;
    std::string cause;
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(5s), reply, cause));
    EXPECT_EQ(cause, "connection closed by the server");
}

TEST_F(ReplyReading, AMalformedReplyNamesItsLine)
{
    // The fourth digit stands where a space, a hyphen or a line end belongs, so the reply fails
    // there and the cause quotes "2500" without the " ok".
    Start({Greet("2500 ok\r\n")});
    Reply reply;
    std::string cause;
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(5s), reply, cause));
    EXPECT_EQ(cause, "malformed reply \"2500\"");
}

TEST_F(ReplyReading, ASilentServerFailsAtTheDeadline)
{
    Start({test::StallAt()});
    Reply reply;
    std::string cause;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(150ms), reply, cause));
    // The lower bound shows that the read waited its full time and did not give up as soon as it
    // found nothing to read.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(cause, "timed out");
}

TEST_F(ReplyReading, ATricklingServerCannotExtendTheDeadline)
{
    ServerStep trickle = Greet("");
    trickle.packets = std::vector<std::string>(200, "2");
    trickle.packetGap = 10ms;
    Start({trickle});
    Reply reply;
    std::string cause;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(200ms), reply, cause));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ReplyReading, AStopFromAnotherThreadEndsTheWait)
{
    Start({test::StallAt()});
    std::thread stopper([this] {
        std::this_thread::sleep_for(100ms);
        stop_.request_stop();
    });
    Reply reply;
    std::string cause;
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 30 seconds and the bound below is 10, so a read that ignored the stop
    // request would fail the test by its duration as well as by its cause.
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(30s), reply, cause));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(cause, "cancelled");
    // A std::thread destroyed while still joinable ends the program. The checks above use EXPECT,
    // which carries on after a failure, so this line is reached either way.
    stopper.join();
}

TEST(ReplyAssembly, AWholeReplyKeepsAllItsText)
{
    // The argument sets how much text is kept. With the length limit in place of the default, all
    // 1506 bytes of the line come back uncut, and Feed still stops before "250 next".
    ReplyAssembler whole(kReplyLengthLimit);
    EXPECT_EQ(whole.Feed(kLongLine + "250 next\r\n"), kLongLine.size());
    ASSERT_EQ(whole.GetState(), State::Complete);
    EXPECT_EQ(whole.Text(), kLongLine);
    EXPECT_EQ(whole.Code(), 250);
}

// A plain comparison of the start of the text, not a parse: "2501" matches "250" whatever follows,
// while a text shorter than the code, an empty one or one with a leading space does not.
TEST(HasCode, ComparesTheFirstThreeCharacters)
{
    EXPECT_TRUE(HasCode("250 ok", "250"));
    EXPECT_TRUE(HasCode("2501", "250"));
    EXPECT_FALSE(HasCode("25", "250"));
    EXPECT_FALSE(HasCode("", "250"));
    EXPECT_FALSE(HasCode(" 250", "250"));
}

}  // namespace
}  // namespace mailagent
