// `mailhost send --batch` spooling in groups: what is read goes out while
// the rest is still to come, and within a group a bad line or a message the
// agent refuses fails alone, with ids still in the order of the lines.
#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include "HostDeliveryFixture.h"

namespace {

using namespace mailagent::host::testing;
using ::testing::HasSubstr;

std::string Line(int number)
{
    return R"({"to":"r@example.test","subject":"batch )" + std::to_string(number) + R"(","body":"x\n"})" "\n";
}

// The messages the peer has taken so far, without reading them.
std::size_t Received(const fs::path& dir)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        count += entry.path().extension() == ".json" ? 1 : 0;
    return count;
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class HostBatchTest : public HostDeliveryTest {};

TEST_F(HostBatchTest, WhatIsReadIsDeliveredWhileTheRestIsStillToCome)
{
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0);
    Configure(peer.Port(), 0);
    const fs::path fifo = home_ / "batch.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto sent = std::async(std::launch::async, [&] { return Run({"send", "--batch", fifo.string(), "--wait", "60"}); });

    int writer = -1;
    ASSERT_TRUE(WaitFor([&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                        std::chrono::seconds(15)))
        << "mailhost never opened the batch";
    const std::string first = Line(1) + Line(2) + Line(3);
    ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    const bool early = WaitFor([&] { return Received(home_ / "received") == 3; }, std::chrono::seconds(30));
    const std::string rest = "not json\n" + Line(5);
    EXPECT_EQ(write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(writer);
    EXPECT_TRUE(early) << "the first lines waited for the end of the input";

    const RunResult result = sent.get();
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("4 delivered, 0 failed, 0 still waiting, 1 bad line"));
    EXPECT_THAT(result.err, HasSubstr("line 4 skipped: not valid JSON."));
    EXPECT_EQ(peer.Messages().size(), 4u);
}

// More lines than one group takes, with a bad line in the first group and a
// message the agent refuses in the second.
TEST_F(HostBatchTest, InAGroupABadLineAndARefusedMessageFailAloneAndIdsFollowTheLines)
{
    constexpr int kLines = 300, kBadLine = 2, kRefusedLine = 290;
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0);
    Configure(peer.Port(), 0);
    std::string lines;
    for (int i = 1; i <= kLines; ++i) {
        if (i == kBadLine)
            lines += "{\"to\":\"r@example.test\",\"colour\":\"red\"}\n";
        else if (i == kRefusedLine)
            lines += R"({"to":"Nobody <>","subject":"refused"})" "\n";
        else
            lines += Line(i);
    }
    const RunResult sent = Run({"send", "--batch", "-", "--wait", "240"}, lines, std::chrono::seconds(300));
    EXPECT_EQ(sent.exitCode, 1) << sent.out << sent.err;
    EXPECT_THAT(sent.out, HasSubstr("298 delivered, 1 failed, 0 still waiting, 1 bad line"));
    EXPECT_THAT(sent.err, HasSubstr("line 2 skipped: unknown key \"colour\"."));
    EXPECT_THAT(sent.err, HasSubstr("message to Nobody <> was refused by the agent (see the log)."));
    EXPECT_EQ(peer.Messages().size(), 298u);

    const std::string log = Log();
    int id = 0;
    for (int i = 1; i <= kLines; ++i) {
        if (i == kBadLine || i == kRefusedLine)
            continue;
        const std::string entry = "(ID: " + std::to_string(++id) + ", To: r@example.test, Subject: batch " +
                                  std::to_string(i) + ")";
        EXPECT_NE(log.find(entry), std::string::npos) << entry;
    }
}

}  // namespace
