// mailhost against a real SMTP peer (aiosmtpd on 127.0.0.1): what a user
// sends arrives as sent.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "HostDeliveryFixture.h"
#include "MailHostRun.h"
#include "ScriptedSmtpServer.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace mailagent::host::testing;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The parameter is the value for "Authentication Type", handed on to Configure, so the same
// message is sent once with each login method.
class HostAuthDeliveryTest : public HostDeliveryTest, public ::testing::WithParamInterface<int> {};

TEST_P(HostAuthDeliveryTest, CcBccAndTwoAttachmentsArriveAsSent)
{
    // Port 0 lets the system pick a free port, which Port() then reports. A 0 from Port() means
    // that the peer did not come up, and the test stops there instead of failing later for a
    // reason that misleads.
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0) << "aiosmtpd did not start";
    Configure(peer.Port(), GetParam());
    std::ofstream(home_ / "first.txt") << "first attachment\n";
    std::ofstream(home_ / "second.csv") << "a;b\n1;2\n";

    const RunResult sent = Run({"send", "--to", "Receiver <to@example.test>", "--cc", "cc@example.test",
                                "--bcc", "bcc@example.test", "--subject", "Three kinds", "--body",
                                "Hello.\n", "--attach", (home_ / "first.txt").string(), "--attach",
                                (home_ / "second.csv").string(), "--wait", "30"});
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err << Log();

    const auto kept = peer.Messages();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_THAT(kept[0].envelope["rcpt_tos"].get<std::vector<std::string>>(),
                UnorderedElementsAre("to@example.test", "cc@example.test", "bcc@example.test"));
    EXPECT_EQ(kept[0].envelope["mail_from"], "sender@example.test");
    // Headers end at the first empty line. Cutting there keeps the address checks from being
    // satisfied or broken by text in the body or the attachments.
    const std::string headers = kept[0].data.substr(0, kept[0].data.find("\r\n\r\n"));
    EXPECT_THAT(headers, HasSubstr("cc@example.test"));
    EXPECT_THAT(headers, Not(HasSubstr("bcc@example.test")));
    EXPECT_THAT(kept[0].data, HasSubstr("first.txt"));
    EXPECT_THAT(kept[0].data, HasSubstr("second.csv"));
    EXPECT_THAT(Log(), Not(HasSubstr(kPassword)));
}

// 1 LOGIN, 2 PLAIN.
INSTANTIATE_TEST_SUITE_P(Auth, HostAuthDeliveryTest, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "Login" : "Plain"; });

// A file the user named is never silently dropped: mailhost refuses it
// before the plug-in is loaded, so nothing reaches the server.
TEST_F(HostDeliveryTest, AnAttachmentThatCannotBeSentIsRefusedBeforeSpooling)
{
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0);
    Configure(peer.Port(), 0);
    // Named first in each command, so the refusal has to come from the second file and must stop
    // the whole message, not send it with the good file alone.
    const fs::path good = home_ / "good.txt";
    std::ofstream(good) << "fine\n";
    // Opening a FIFO for reading blocks while nobody writes to it. A program that opened the file
    // before looking at its type would hang here until the time limit.
    const fs::path fifo = home_ / "a-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        fs::path path;
        const char* said;
    } cases[] = {
        {home_ / "missing.txt", "does not exist"},
        {home_, "is not a regular file"},
        {fifo, "is not a regular file"},
    };
    for (const auto& c : cases) {
        const RunResult sent = Run({"send", "--to", "to@example.test", "--attach", good.string(), "--attach",
                                    c.path.string(), "--wait", "5"});
        EXPECT_EQ(sent.exitCode, 2) << c.path << ": " << sent.err;
        EXPECT_THAT(sent.err, HasSubstr("the attachment " + c.path.string() + " " + c.said));
    }
    // The peer ran the whole time so that a message slipping through would be seen; the log check
    // below also rules out one that was queued and not yet sent.
    EXPECT_TRUE(peer.Messages().empty());
    EXPECT_THAT(Log(), Not(HasSubstr("spooled")));
}

TEST_F(HostDeliveryTest, BodyFromStandardInputArrivesAndQuietKeepsTheTerminalFree)
{
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0);
    Configure(peer.Port(), 0);
    // No --log: without --quiet the entries would be on standard error.
    const RunResult sent = RunMailHost({"--quiet", "send", "--to", "to@example.test", "--body-file", "-", "--wait",
                                        "30"},
                                       home_.string(), "Line one from a pipe.\n");
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    // Compared as a whole, so even one stray log line or warning fails the test.
    EXPECT_EQ(sent.err, "");
    const auto kept = peer.Messages();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_THAT(kept[0].data, HasSubstr("Line one from a pipe."));

    // The counter-run: without --quiet the same kind of send has to write log entries to standard
    // error. If it did not, the empty stream above would say nothing about the option.
    const RunResult loud = RunMailHost({"send", "--to", "to@example.test", "--body", "x", "--wait", "30"},
                                       home_.string());
    ASSERT_EQ(loud.exitCode, 0) << loud.err;
    EXPECT_THAT(loud.err, HasSubstr("info Mail Transport Agent"));
}

// An attempt refused for now (451 at RCPT TO) is told on the terminal, unless
// --quiet asks for the summary alone.
TEST_F(HostDeliveryTest, QuietLeavesOutTheAttemptsThatAreTriedAgainAndKeepsTheSummary)
{
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "without --quiet");
        // The script holds the replies in the order the client asks for them: greeting, hello,
        // MAIL FROM, then 451 at RCPT TO. A reply in the 400s means a refusal for now, so the
        // message stays queued; the last two replies let the client end the session in good order.
        mailagent::test::ScriptedSmtpServer server({mailagent::test::ServerScript{
            mailagent::test::Greet("220 scripted.test ESMTP\r\n"), mailagent::test::OnLine("250 scripted.test\r\n"),
            mailagent::test::OnLine("250 2.1.0 Ok\r\n"), mailagent::test::OnLine("451 4.3.0 Try again later\r\n"),
            mailagent::test::OnLine("250 2.0.0 Ok\r\n"), mailagent::test::OnLine("221 2.0.0 Bye\r\n")}});
        Configure(server.Port(), 0);
        // Three seconds are enough for a first attempt and far short of the retry wait of a
        // minute, so the message is still waiting when the run ends, and exit 1 says so.
        std::vector<std::string> args{"send", "--to", "later@example.test", "--body", "x", "--wait", "3"};
        if (quiet)
            args.insert(args.begin(), "--quiet");
        const RunResult sent = Run(args);
        EXPECT_EQ(sent.exitCode, 1) << sent.err;
        EXPECT_THAT(sent.out, HasSubstr("0 delivered, 0 failed, 1 still waiting"));
        // What the wait ended on is told either way.
        EXPECT_THAT(sent.err, HasSubstr("still waited after 3 s; last response: 451 4.3.0 Try again later"));
        // The colon matters: it marks the report of an attempt, whereas the count "0 failed,"
        // belongs to the summary on standard output.
        if (quiet)
            EXPECT_THAT(sent.err, Not(HasSubstr("failed: "))) << sent.err;
        else
            EXPECT_THAT(sent.err, HasSubstr("failed: 451 4.3.0 Try again later")) << sent.err;
    }
}

// "Server Name" as an IPv6 address literal: ::1 is this machine, so the
// login goes without TLS, as to 127.0.0.1.
TEST_F(HostDeliveryTest, AnIpv6RelayInBracketsTakesTheLoginAndTheMessage)
{
    SmtpPeer peer(home_ / "received", 0, "::1");
    ASSERT_NE(peer.Port(), 0);
    // Type 1 asks for a login, without which the authenticated flag checked below would have
    // nothing to show. The brackets belong to the setting's value, not to the address the peer
    // listens on.
    Configure(peer.Port(), 1, "[::1]");
    const RunResult sent =
        Run({"send", "--to", "to@example.test", "--subject", "Over IPv6", "--body", "Hello ::1", "--wait", "30"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err << Log();
    const auto kept = peer.Messages();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_THAT(kept[0].data, HasSubstr("Hello ::1"));
    // Compared as a complete JSON array, so an extra recipient fails as surely as a missing one.
    EXPECT_EQ(kept[0].envelope["rcpt_tos"], nlohmann::json::array({"to@example.test"}));
    EXPECT_TRUE(kept[0].envelope["authenticated"].get<bool>()) << "logged in without TLS to ::1";
    // SMTP writes an IPv6 address literal with the tag "IPv6:" before the address, so ::1 becomes
    // [IPv6:::1], with three colons in a row. A name has to contain a dot to count as fully
    // qualified.
    const std::string helo = kept[0].envelope["helo"].get<std::string>();
    // The host's fully qualified name, or the connection's own address.
    EXPECT_TRUE(helo.starts_with("[") ? helo == "[IPv6:::1]" : helo.find('.') != std::string::npos) << helo;
}

TEST_F(HostDeliveryTest, TestMailSaysWhenMailIsOff)
{
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0);
    Configure(peer.Port(), 0);
    // Both passes use one store, so the switch is written at the start of each. The test mail goes
    // out either way, which is why exit 0 is expected twice and the peer ends up with two
    // messages.
    for (const bool on : {false, true}) {
        ASSERT_EQ(Run({"settings", "set", "Use Send Mailer", on ? "true" : "false"}).exitCode, 0);
        const RunResult tested = Run({"test-mail", "--to", "to@example.test"});
        EXPECT_EQ(tested.exitCode, 0) << tested.err;
        // One comparison serves both passes: whether the notice was found must equal !on, so it
        // has to be there when mail is off and absent when it is on.
        EXPECT_EQ(tested.err.find("\"Use Send Mailer\" is off") != std::string::npos, !on) << tested.err;
    }
    EXPECT_EQ(peer.Messages().size(), 2u);
}

TEST_F(HostDeliveryTest, BatchOfFiveHundredIsDeliveredExactlyOnce)
{
    constexpr int kMessages = 500;
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0);
    Configure(peer.Port(), 2);
    std::string lines;
    // Inside the raw string \n stays a backslash and an n, the JSON escape for a line end in the
    // body. The ordinary "\n" after it is a real line end and closes the batch line.
    for (int i = 0; i < kMessages; ++i)
        lines += R"({"to":"r@example.test","subject":"batch )" + std::to_string(i) + R"(","body":"x\n"})" "\n";

    // The wait of 240 s lies below the process limit of 300 s, so a slow run ends with mailhost's
    // own summary instead of being killed without one.
    const RunResult sent = Run({"send", "--batch", "-", "--wait", "240"}, lines, std::chrono::seconds(300));
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    EXPECT_THAT(sent.out, HasSubstr("500 delivered, 0 failed, 0 still waiting"));

    // The multiset keeps duplicates, so its size counts arrivals, while the set built from it
    // counts distinct subjects. One message lost and another doubled would still give 500
    // arrivals, but 499 distinct subjects.
    std::multiset<std::string> subjects;
    for (const auto& kept : peer.Messages()) {
        const auto at = kept.data.find("Subject: batch ");
        ASSERT_NE(at, std::string::npos);
        // Takes the text up to the line end, so "batch 1" and "batch 10" remain different
        // subjects.
        subjects.insert(kept.data.substr(at, kept.data.find("\r\n", at) - at));
    }
    EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), static_cast<std::size_t>(kMessages))
        << "a message arrived twice";
    // Spooled in file order: line i+1 got id i+1, whatever order they went in.
    const std::string log = Log();
    for (int i = 0; i < kMessages; ++i) {
        // The closing bracket right after the number keeps the search for batch 1 from being
        // satisfied by the entry for batch 10.
        const std::string entry = "(ID: " + std::to_string(i + 1) + ", To: r@example.test, Subject: batch " +
                                  std::to_string(i) + ")";
        EXPECT_NE(log.find(entry), std::string::npos) << entry;
    }
}

// A wrong password holds every message for the next login, ten minutes off:
// send says so and what to do at once instead of waiting out --wait.
TEST_F(HostDeliveryTest, AWrongPasswordEndsTheWaitWithWhatToDo)
{
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0) << "aiosmtpd did not start";
    Configure(peer.Port(), 2);
    ASSERT_EQ(Run({"settings", "set", "Password"}, "not-the-password\n").exitCode, 0);

    const auto started = std::chrono::steady_clock::now();
    const RunResult sent = Run({"send", "--to", "to@example.test", "--subject", "Login", "--wait", "120"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(sent.exitCode, 1) << sent.out << sent.err;
    // Far below the wait: the hold ended it, not the clock.
    EXPECT_LT(took, std::chrono::seconds(60)) << sent.err;
    // The entry has to carry the server's own reply, what it means, the command that mends it and
    // the time of the next login, so that a user can act on the log alone.
    EXPECT_THAT(Log(), HasSubstr("the server refused the login for agent-user (535 5.7.8 Authentication "
                                 "credentials invalid): the server did not accept the user name and the "
                                 "password or token; check the user name and password with `mailhost settings "
                                 "set Password`; the next login is at "));
    EXPECT_THAT(sent.err, HasSubstr("no message can go before the next login at "));
    EXPECT_THAT(sent.err, HasSubstr(" waits for the next login at "));
    EXPECT_THAT(sent.out, HasSubstr("0 delivered, 0 failed, 1 still waiting\n"));
    // Looks for the four visible characters backslash, r, backslash, n, not for a real line end:
    // the server's reply must be told without its line end written out as escapes.
    EXPECT_THAT(Log() + sent.err, Not(HasSubstr("\\r\\n")));

    // flush waits the same way, and ends the same way.
    const auto flushStarted = std::chrono::steady_clock::now();
    // The message from the send above is still queued, so flush has something it would like to
    // deliver and meets the same hold.
    const RunResult flushed = Run({"flush", "--wait", "120"});
    EXPECT_EQ(flushed.exitCode, 1) << flushed.out << flushed.err;
    EXPECT_LT(std::chrono::steady_clock::now() - flushStarted, std::chrono::seconds(60)) << flushed.err;
    EXPECT_THAT(flushed.err, HasSubstr("no message can go before the next login at "));
    EXPECT_TRUE(peer.Messages().empty());
}

// One recipient of two refused for good: delivered, yet not a success.
TEST_F(HostDeliveryTest, ARecipientRefusedForGoodShowsInTheSummary)
{
    // The last argument is the address that this peer refuses at RCPT TO; other recipients are
    // accepted, so the message itself can still go.
    SmtpPeer peer(home_ / "received", 0, "127.0.0.1", "gone@example.test");
    ASSERT_NE(peer.Port(), 0) << "aiosmtpd did not start";
    Configure(peer.Port(), 0);
    const RunResult sent = Run({"send", "--to", "to@example.test", "--cc", "gone@example.test", "--subject",
                                "Half", "--wait", "30"});
    EXPECT_EQ(sent.exitCode, 1) << sent.out << sent.err;
    // Compared whole, line end included: the message counts as delivered and not as failed, and
    // the lost recipient appears as a count of its own, which is what exit 1 rests on.
    EXPECT_EQ(sent.out, "1 delivered, 0 failed, 0 still waiting, 1 recipient refused\n");
    EXPECT_THAT(sent.err, HasSubstr("was delivered, but 1 recipient refused it for good (see the log)."));
    // 550 is a permanent reply, unlike the 451 used for a refusal that is tried again, so this
    // recipient is given up at once.
    EXPECT_THAT(Log(), HasSubstr("recipient gone@example.test refused permanently, got response: 550 5.1.1 "
                                 "<gone@example.test>: Recipient address rejected: User unknown (the mailbox does not exist).\n"));
    ASSERT_EQ(peer.Messages().size(), 1u);
}

TEST_F(HostDeliveryTest, ServerDownAtTheFirstAttemptGetsTheMessageAtTheRetry)
{
    // The port has to be known before anything listens on it: the settings are written now, and
    // the peer takes the same port later.
    const int port = FreePort();
    Configure(port, 0);
    // Run blocks until the process ends, so it goes to another thread and the peer can be started
    // meanwhile. If an assertion ends the test early, the future's destructor still waits for that
    // thread, so the fixture captured by reference outlives its use.
    auto sending = std::async(std::launch::async, [&] {
        return Run({"send", "--to", "late@example.test", "--subject", "Retry", "--wait", "150"}, "",
                   std::chrono::seconds(200));
    });
    // The first attempt is refused; the server is up long before the retry a minute later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Starting the peer before this entry is in the log could let the first attempt succeed, and
    // no retry would be tested. The loop also ends at the deadline, so the assertion after it is
    // needed to tell the two outcomes apart.
    while (Log().find(" unreachable (") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_THAT(Log(), HasSubstr(" unreachable ("));
    SmtpPeer peer(home_ / "received", port);
    ASSERT_EQ(peer.Port(), port);

    const RunResult sent = sending.get();
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err << Log();
    // The first attempt was reported on the terminal, although the run as a whole ends in success.
    EXPECT_THAT(sent.err, HasSubstr("failed: "));
    EXPECT_THAT(Log(), HasSubstr(" answers again."));
    EXPECT_EQ(peer.Messages().size(), 1u);
}

// The port mended while a `send --wait` holds the queue with its message
// waiting out the retry wait: a flush from another process wakes the holder,
// says which process it is, and the holder goes to the new port at once.
TEST_F(HostDeliveryTest, AFlushFromAnotherProcessWakesTheHolderWhichUsesTheChangedPort)
{
    // Nothing is expected to listen on this port, so the first attempt fails and the sender stays
    // alive with its message, holding the queue.
    Configure(FreePort(), 0);
    auto holding = std::async(std::launch::async, [&] {
        return Run({"send", "--to", "held@example.test", "--subject", "Held", "--wait", "120"}, "",
                   std::chrono::seconds(180));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Log().find(" unreachable (") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_THAT(Log(), HasSubstr(" unreachable ("));
    SmtpPeer peer(home_ / "received", 0);
    ASSERT_NE(peer.Port(), 0);
    // Written by another process while the holder is running on the old port. The log entry
    // checked below is the proof that the holder read the change and did not go on with what it
    // had loaded at its start.
    ASSERT_EQ(Run({"settings", "set", "Server Port", std::to_string(peer.Port())}).exitCode, 0);

    // Started before the flush and read after both processes have ended, so the bound of 30 s
    // covers the holder's delivery too, not just the request.
    const auto asked = std::chrono::steady_clock::now();
    const RunResult flushed = Run({"flush", "--wait", "30"});
    const RunResult held = holding.get();
    // Well within the retry wait of a minute the holder was sitting out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_EQ(flushed.exitCode, 0) << flushed.out << flushed.err << Log();
    // A regular expression because the process number differs from run to run; the doubled
    // backslashes make the brackets and the full stop literal.
    EXPECT_THAT(flushed.err, ContainsRegex("mailhost: the queue is held by process [0-9]+ \\(mailhost\\); it was "
                                           "asked to try every message now\\.\n"));
    EXPECT_EQ(held.exitCode, 0) << held.out << held.err << Log();
    EXPECT_THAT(Log(), HasSubstr("read the changed settings; from the next attempt on it uses SMTP server: 127.0.0.1 "
                                 "on port: " + std::to_string(peer.Port()) + "."));
    // Two processes dealt with the same queue, so a single arrival shows that they did not both
    // send the message.
    EXPECT_EQ(peer.Messages().size(), 1u);
}

// A user's day with a queue: messages kept while the server is down, listed,
// one removed, the rest delivered by `flush` once the server is back.
TEST_F(HostDeliveryTest, QueuedWhileTheServerIsDownThenListedRemovedAndFlushed)
{
    // Kept in a variable because the peer started near the end has to listen on the port that the
    // settings already name.
    const int port = FreePort();
    Configure(port, 0);
    std::string lines;
    for (int i = 1; i <= 3; ++i)
        lines += R"({"to":"r@example.test","subject":"queued )" + std::to_string(i) + R"(","body":"x\n"})" "\n";
    // Exit 0 although nothing was delivered: with --no-wait, queueing is all that was asked for.
    const RunResult spooled = Run({"send", "--no-wait", "--batch", "-"}, lines);
    EXPECT_EQ(spooled.exitCode, 0) << spooled.out << spooled.err;
    EXPECT_THAT(spooled.out, HasSubstr("3 queued; `mailhost flush` delivers them"));

    // Waiting was asked for here, so a message still queued after one second gives exit 1. The
    // summary says 1 and not 4: it counts this run's own message, not the three from the batch.
    const RunResult waited = Run({"send", "--to", "w@example.test", "--subject", "waited", "--wait", "1"});
    EXPECT_EQ(waited.exitCode, 1) << waited.out << waited.err;
    EXPECT_THAT(waited.out, HasSubstr("1 still queued; `mailhost flush` delivers them"));
    // The first attempt found the server down; the others wait for its next try.
    EXPECT_THAT(Log(), HasSubstr(" unreachable ("));

    const RunResult listed = Run({"queue"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    for (const char* subject : {"queued 1", "queued 2", "queued 3", "waited"})
        EXPECT_THAT(listed.out, HasSubstr(subject));
    EXPECT_THAT(listed.out, HasSubstr("-- 4 messages waiting"));

    const RunResult json = Run({"queue", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto all = nlohmann::json::parse(json.out);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3]["id"], 4) << "the single send came after the batch";
    EXPECT_EQ(all[3]["subject"], "waited");
    // The attempts are summed because the test does not fix which message was tried first. With
    // four messages the sum lies between 1, the attempt that found the server down, and 4, at most
    // one for each.
    int attempts = 0;
    for (const auto& entry : all)
        attempts += entry["attempts"].get<int>();
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 4) << "a message waiting for the server's next try counted an attempt";
    EXPECT_EQ(all[3]["recipients"], nlohmann::json::array({"w@example.test"}));

    // The batch is spooled from several threads: its ids need not follow the lines.
    std::string second;
    for (const auto& entry : all)
        if (entry["subject"] == "queued 2")
            second = std::to_string(entry["id"].get<int>());
    // Stops the test if the subject was not found; an empty id would turn the remove commands
    // below into something else.
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(Run({"queue", "remove", second}).exitCode, 0);
    // One id that was just removed and one that was not given out: both are unknown to the queue
    // now, so the second removal has to fail with exit 1 instead of passing as done.
    const RunResult again = Run({"queue", "remove", second, "99"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr("message " + second + " is not waiting"));
    EXPECT_THAT(Log(), HasSubstr("removed message id " + second + " from the queue on request"));

    SmtpPeer peer(home_ / "received", port);
    ASSERT_EQ(peer.Port(), port);
    const RunResult flushed = Run({"flush", "--wait", "30"});
    EXPECT_EQ(flushed.exitCode, 0) << flushed.out << flushed.err << Log();
    EXPECT_THAT(flushed.out, HasSubstr("3 delivered, 0 failed, 0 still waiting"));
    std::set<std::string> subjects;
    for (const auto& kept : peer.Messages()) {
        const auto at = kept.data.find("Subject: ");
        // "Subject: " has nine characters, so the value starts at at + 9 and its length is the
        // line end minus at minus 9. For "Subject: waited" that leaves "waited".
        subjects.insert(kept.data.substr(at + 9, kept.data.find("\r\n", at) - at - 9));
    }
    // Equality of the sets shows two things at once: the remaining three arrived, and "queued 2",
    // removed before the flush, did not.
    EXPECT_EQ(subjects, (std::set<std::string>{"queued 1", "queued 3", "waited"}));
    EXPECT_THAT(Run({"queue"}).out, HasSubstr("The queue is empty."));
    // Ids 1 to 4 were given out above, and neither the removal nor the deliveries free them, so
    // this message has to become 5 even though the queue is empty.
    EXPECT_EQ(Run({"send", "--no-wait", "--to", "n@example.test"}).exitCode, 0);
    EXPECT_THAT(Log(), HasSubstr("spooled message with id 5.")) << "ids go on across runs";
}

// The wait runs out in the middle of a backlog of delivered and refused
// messages: the tally counts what the flush's log holds, and what it leaves
// waiting is still queued.
TEST_F(HostDeliveryTest, FlushTallyIsWhatItsLogHoldsEvenWhenTheWaitRunsOut)
{
    const int port = FreePort();
    Configure(port, 0);
    constexpr std::size_t kMessages = 1000;
    std::string lines;
    // Each fourth message, from i = 0 on, goes to the address the peer will refuse: 250 refused
    // against 750 accepted, so both kinds turn up early in the backlog and the tally has more than
    // one count to get right.
    for (std::size_t i = 0; i < kMessages; ++i)
        lines += std::string(R"({"to":")") + (i % 4 == 0 ? "gone@example.test" : "r@example.test") +
                 R"(","subject":"backlog","body":"x\n"})" "\n";
    ASSERT_EQ(Run({"send", "--no-wait", "--batch", "-"}, lines).exitCode, 0);
    // Started after the spooling, so the full backlog is there when the flush begins.
    SmtpPeer peer(home_ / "received", port, "127.0.0.1", "gone@example.test");
    ASSERT_EQ(peer.Port(), port);

    // The log also holds what the earlier run wrote. Remembering its length lets the counts below
    // cover just the part that the flush added.
    const std::size_t logBefore = Log().size();
    const RunResult flushed = Run({"flush", "--wait", "1"});
    const std::string log = Log().substr(logBefore);
    std::size_t delivered = 0, failed = 0, waiting = 0;
    // sscanf returns how many numbers it converted. Requiring 3 makes a summary of another shape
    // fail here, not pass as three zeros.
    ASSERT_EQ(std::sscanf(flushed.out.c_str(), "%zu delivered, %zu failed, %zu still waiting", &delivered, &failed,
                          &waiting),
              3)
        << flushed.out;
    const auto count = [&log](const std::string& text) {
        std::size_t found = 0;
        // Goes on one character past each hit until nothing more is found, so repeated entries are
        // counted one by one.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(delivered, count("message successfully delivered")) << flushed.out;
    EXPECT_EQ(failed, count("message refused permanently")) << flushed.out;
    // No message may fall between the counts: whatever was neither delivered nor refused when the
    // second ran out has to be reported as waiting.
    EXPECT_EQ(delivered + failed + waiting, kMessages) << flushed.out;
    EXPECT_GE(peer.Messages().size(), delivered) << "an attempt the end cut may have reached the server";
    const RunResult listed = Run({"queue", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // The queue itself is the witness for the third number. A machine fast enough to finish within
    // the second gives 0 here and an empty array, which is why the test does not insist on a rest.
    EXPECT_EQ(nlohmann::json::parse(listed.out).size(), waiting);
}

// Looking at a queue that was never made leaves it unmade: first with no
// folder at all, then with the folder (the settings') but no queue file.
// The queue shows why a message waits as the server said it, enhanced
// code included.
TEST_F(HostDeliveryTest, TheQueueShowsTheServersEnhancedCode)
{
    using namespace mailagent::test;
    // The hyphen in "250-scripted" says that another line of the same reply follows; that line
    // announces enhanced status codes. The 450 at RCPT TO is a refusal for now, so the message
    // stays in the queue and has a reason to show.
    ScriptedSmtpServer server({{Greet("220 scripted ESMTP\r\n"), OnLine("250-scripted\r\n250 ENHANCEDSTATUSCODES\r\n"),
                                OnLine("250 2.1.0 ok\r\n"), OnLine("450 4.2.1 <w@example.test>: mailbox busy\r\n"),
                                OnLine("221 2.0.0 bye\r\n")}});
    Configure(server.Port(), 0);
    const RunResult waited = Run({"send", "--to", "w@example.test", "--subject", "busy", "--wait", "1"});
    EXPECT_EQ(waited.exitCode, 1) << waited.out << waited.err;
    const RunResult listed = Run({"queue"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // The sending process has ended by now, so the reply must have been kept with the queued
    // message for a new process to print it in full, 4.2.1 included.
    EXPECT_THAT(listed.out, HasSubstr("(450 4.2.1 <w@example.test>: mailbox busy)")) << listed.out;
}

TEST_F(HostDeliveryTest, ReadingAQueueThatDoesNotExistCreatesNothing)
{
    const fs::path folder = home_ / "mailagent";
    // Shared by both stages of the test, so the same three commands face a missing folder and then
    // a folder without a queue. The removal has to fail because the message is unknown, without
    // making a queue in order to look.
    const auto expectEmptyListings = [&] {
        const RunResult listed = Run({"queue"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_EQ(listed.out, "The queue is empty.\n");
        const RunResult json = Run({"queue", "--json"});
        EXPECT_EQ(json.exitCode, 0) << json.err;
        EXPECT_EQ(json.out, "[]\n");
        const RunResult removed = Run({"queue", "remove", "1"});
        EXPECT_EQ(removed.exitCode, 1) << removed.err;
        EXPECT_THAT(removed.err, HasSubstr("message 1 is not waiting"));
    };
    expectEmptyListings();
    EXPECT_FALSE(fs::exists(folder));

    Configure(FreePort(), 0);
    ASSERT_TRUE(fs::is_directory(folder));
    // Counting the entries before and after also catches a new file under a name other than the
    // two checked by name below.
    const auto before = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    expectEmptyListings();
    EXPECT_FALSE(fs::exists(folder / "queue.db"));
    EXPECT_FALSE(fs::exists(folder / "queue.db.lock"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), before);
}

TEST_F(HostDeliveryTest, ADamagedQueueFileStopsEveryCommandAndStaysAsItWas)
{
    Configure(FreePort(), 0);
    const fs::path queue = home_ / "mailagent" / "queue.db";
    struct Case {
        const char* what;
        // Makes the unusable file when it is called, not when the table is built, because both
        // cases write to the same path.
        std::function<void()> make;
        const char* said;
    };
    const Case cases[] = {
        {"random bytes",
         [&] { std::ofstream(queue, std::ios::binary) << "not a queue\n" << mailagent::test::RandomBytes(5000, 5); },
         "damaged or not a database"},
        {"another program's database",
         [&] {
             // Produces a sound SQLite file with an unrelated table, so opening it succeeds and
             // the refusal has to come from looking at what it holds. The single quotes keep the
             // shell from splitting the path.
             const std::string make = "/usr/bin/python3 -c \"import sqlite3, sys; "
                                      "sqlite3.connect(sys.argv[1]).executescript('CREATE TABLE t (x);')\" '" +
                                      queue.string() + "'";
             // A fatal assertion leaves just the function it stands in, here the lambda, so the
             // commands below would still run after a failure.
             ASSERT_EQ(std::system(make.c_str()), 0);
         },
         "another program's database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away the file of the case before, as SQLite could not create its table in a file
        // of random bytes.
        fs::remove(queue);
        c.make();
        const std::string before = ReadFile(queue);
        // One command that adds to the queue, one that reads it and one that delivers from it:
        // each has to stop with exit 3, name the file and say what to do with it.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"send", "--to", "a@example.test", "--wait", "1"},
              std::vector<std::string>{"queue"}, std::vector<std::string>{"flush", "--wait", "1"}}) {
            const RunResult run = Run(command);
            EXPECT_EQ(run.exitCode, 3) << command[0] << run.out << run.err;
            EXPECT_THAT(run.err, HasSubstr(queue.string())) << command[0];
            EXPECT_THAT(run.err, HasSubstr(c.said)) << command[0];
            EXPECT_THAT(run.err, HasSubstr("Move it aside")) << command[0];
        }
        // Compared after the three commands have run, so a repair or a fresh queue written over
        // the file by one of them would show.
        EXPECT_EQ(ReadFile(queue), before);
    }
}

}  // namespace
