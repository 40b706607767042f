// Reading replies to their last line, with time limits and cancellation.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "SmtpConnection.h"
#include "SmtpReply.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;
using test::Greet;
using test::InPackets;
using test::ScriptedSmtpServer;
using test::ServerStep;

struct AssemblyCase {
    const char* name;
    std::vector<std::string> pieces;
    ReplyAssembler::State state;
    std::string text;
    std::string rest;  // bytes left over for the next reply
};

void PrintTo(const AssemblyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyAssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(ReplyAssemblyTest, EndsAtTheLastLine)
{
    const AssemblyCase& c = GetParam();
    ReplyAssembler reply;
    std::string rest;
    for (const std::string& piece : c.pieces) {
        const std::size_t taken = reply.Feed(piece);
        rest += piece.substr(taken);
    }
    EXPECT_EQ(reply.GetState(), c.state);
    EXPECT_EQ(reply.Text(), c.text);
    EXPECT_EQ(rest, c.rest);
}

const std::string kLongLine = "250 " + std::string(1500, 'x') + "\r\n";
const std::string kEndlessLine(kReplyLengthLimit + 10, 'y');

INSTANTIATE_TEST_SUITE_P(
    Pieces, ReplyAssemblyTest,
    ::testing::Values(
        AssemblyCase{"OneLine", {"250 ok\r\n"}, ReplyAssembler::State::Complete, "250 ok\r\n", ""},
        AssemblyCase{"CodeAndCrLfOnly", {"250\r\n"}, ReplyAssembler::State::Complete, "250\r\n", ""},
        AssemblyCase{"BareLfEndsALine", {"250 ok\n"}, ReplyAssembler::State::Complete, "250 ok\n", ""},
        AssemblyCase{"LinesInSeparatePieces",
                     {"250-a\r\n", "250-b\r\n", "250 AUTH LOGIN\r\n"},
                     ReplyAssembler::State::Complete,
                     "250-a\r\n250-b\r\n250 AUTH LOGIN\r\n",
                     ""},
        AssemblyCase{"SplitInsideTheCode",
                     {"25", "0", "-a\r", "\n2", "50 b\r\n"},
                     ReplyAssembler::State::Complete,
                     "250-a\r\n250 b\r\n",
                     ""},
        AssemblyCase{"NextReplyInTheSamePiece",
                     {"250 ok\r\n354 go\r\n"},
                     ReplyAssembler::State::Complete,
                     "250 ok\r\n",
                     "354 go\r\n"},
        AssemblyCase{"ContinuationWithoutFinalLine",
                     {"250-a\r\n250-b\r\n"},
                     ReplyAssembler::State::NeedMore,
                     "250-a\r\n250-b\r\n",
                     ""},
        AssemblyCase{"LineWithoutCodeEndsTheReply",
                     {"garbage-line\r\nnext"},
                     ReplyAssembler::State::Complete,
                     "garbage-line\r\n",
                     "next"},
        AssemblyCase{"TextKeepsTheFirst1023Bytes",
                     {kLongLine + "221 bye\r\n"},
                     ReplyAssembler::State::Complete,
                     kLongLine.substr(0, kReplyTextLimit),
                     "221 bye\r\n"},
        AssemblyCase{"TextEndsAtANulByte",
                     {std::string("334 VXNl\0cm5h\r\n", 15)},
                     ReplyAssembler::State::Complete,
                     "334 VXNl",
                     ""},
        AssemblyCase{"ReplyThatNeverEnds",
                     {kEndlessLine},
                     ReplyAssembler::State::TooLong,
                     kEndlessLine.substr(0, kReplyTextLimit),
                     std::string(10, 'y')}),
    [](const auto& info) { return std::string(info.param.name); });

using test::LoopbackEndpoint;

// One connection to a scripted server that plays `script`.
class ReplyReading : public ::testing::Test {
protected:
    void Start(test::ServerScript script)
    {
        server_ = std::make_unique<ScriptedSmtpServer>(std::vector<test::ServerScript>{script});
        ASSERT_TRUE(connection_.Open());
        ASSERT_TRUE(connection_.Connect(LoopbackEndpoint(server_->Port()), DeadlineAfter(5s)));
    }

    std::stop_source stop_;
    CancelSignal cancel_{stop_.get_token()};
    std::unique_ptr<ScriptedSmtpServer> server_;
    SmtpConnection connection_{cancel_};
};

TEST_F(ReplyReading, JoinsALinePerPacketAndKeepsTheNextReply)
{
    Start({InPackets(Greet(""), {"250-first\r\n", "250-second\r\n", "250 AUTH PLAIN\r\n221 x\r\n"})});
    std::string text;
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), text));
    EXPECT_EQ(text, "250-first\r\n250-second\r\n250 AUTH PLAIN\r\n");
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), text));
    EXPECT_EQ(text, "221 x\r\n");
}

TEST_F(ReplyReading, DropsTheRestOfALongReplyAndReadsTheNextOne)
{
    Start({InPackets(Greet(""), {kLongLine, "250 next\r\n"})});
    std::string text;
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), text));
    EXPECT_EQ(text, kLongLine.substr(0, kReplyTextLimit));
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), text));
    EXPECT_EQ(text, "250 next\r\n");
}

TEST_F(ReplyReading, FailsAReplyThatNeverEnds)
{
    Start({Greet(std::string(kReplyLengthLimit + 100, 'z'))});
    std::string text = "before";
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(5s), text));
    EXPECT_EQ(text, "before");
}

TEST_F(ReplyReading, AServerThatClosesFirstGivesAnEmptyReply)
{
    Start({test::CloseAt()});
    std::string text = "before";
    ASSERT_TRUE(ReadReply(connection_, DeadlineAfter(5s), text));
    EXPECT_EQ(text, "");
}

TEST_F(ReplyReading, AServerThatClosesInsideAReplyFails)
{
    Start({Greet("250-part\r\n"), test::CloseAt()});
    std::string text;
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(5s), text));
}

TEST_F(ReplyReading, ASilentServerFailsAtTheDeadline)
{
    Start({test::StallAt()});
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(150ms), text));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(ReplyReading, ATricklingServerCannotExtendTheDeadline)
{
    ServerStep trickle = Greet("");
    trickle.packets = std::vector<std::string>(200, "2");
    trickle.packetGap = 10ms;
    Start({trickle});
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(200ms), text));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ReplyReading, AStopFromAnotherThreadEndsTheWait)
{
    Start({test::StallAt()});
    std::thread stopper([this] {
        std::this_thread::sleep_for(100ms);
        stop_.request_stop();
    });
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadReply(connection_, DeadlineAfter(30s), text));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    stopper.join();
}

TEST(ReplyAssembly, AWholeReplyKeepsAllItsTextAndCapsToTheUsualOne)
{
    ReplyAssembler whole(kReplyLengthLimit);
    EXPECT_EQ(whole.Feed(kLongLine + "250 next\r\n"), kLongLine.size());
    ASSERT_EQ(whole.GetState(), ReplyAssembler::State::Complete);
    EXPECT_EQ(whole.Text(), kLongLine);
    EXPECT_EQ(CapReplyText(whole.Text()), kLongLine.substr(0, kReplyTextLimit));
    EXPECT_EQ(CapReplyText("250 ok\r\n"), "250 ok\r\n");
}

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
