// "Password Command": its first output line is the secret; a failure, a
// hang or silence is a failed login with a reason that never holds the
// output.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "PasswordCommand.h"

namespace mailagent {
namespace {

using namespace std::chrono_literals;

// Runs real shell commands through RunPasswordCommand and checks the secret, the success flag and
// the reason given. The secret is the first output line without its LF or CRLF, with inner spaces
// kept. Failure, silence and a time limit each leave ok false with a reason in problem. In the
// last row printf repeats its format for each argument and prints none of it, which gives 2500
// letters in one line.
TEST(PasswordCommand, TheFirstLineOfItsOutputIsTheSecret)
{
    struct Case {
        const char* command;
        std::string secret;
    };
    const std::vector<Case> cases{
        {"printf 'hunter2\\nsecond line\\n'", "hunter2"},
        {"printf 'no line end'", "no line end"},
        {"printf 'crlf\\r\\n'", "crlf"},
        // A shell's quoting and pipes, as in a terminal.
        {"echo 'a b  c' | tr a-z A-Z", "A B  C"},
        {"printf '%s' \"$(printf x)y\"", "xy"},
        {"printf 'T%.0s' $(seq 1 2500)", std::string(2500, 'T')},
    };
    for (const Case& c : cases) {
        const CommandSecret run = RunPasswordCommand(c.command);
        EXPECT_TRUE(run.ok) << c.command << ": " << run.problem;
        EXPECT_EQ(run.secret, c.secret) << c.command;
    }
}

TEST(PasswordCommand, AFailureSaysWhyWithoutTheOutput)
{
    const CommandSecret run = RunPasswordCommand("echo not-for-the-log; echo 'gpg: decryption failed' >&2; exit 3");
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.secret.empty());
    // The reason joins the exit status with the error output, while standard output must stay out
    // of it because it may hold the password.
    EXPECT_NE(run.problem.find("exit status 3"), std::string::npos) << run.problem;
    EXPECT_NE(run.problem.find("gpg: decryption failed"), std::string::npos) << run.problem;
    EXPECT_EQ(run.problem.find("not-for-the-log"), std::string::npos);
    EXPECT_EQ(run.errors, "gpg: decryption failed\n");
}

TEST(PasswordCommand, SilenceIsNoPassword)
{
    const CommandSecret run = RunPasswordCommand("true");
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.problem.find("printed nothing"), std::string::npos);
}

TEST(PasswordCommand, OneThatHangsIsKilledAtTheLimitWithWhatItStarted)
{
    // The second command leaves a background child holding the output open; the third closes its
    // output early, so the end of output must not be taken for the end of the command.
    for (const char* command : {"sleep 30", "sleep 30 & sleep 31; echo late", "exec 1>&-; sleep 30"}) {
        const auto started = std::chrono::steady_clock::now();
        const CommandSecret run = RunPasswordCommand(command, 1s);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(run.ok) << command;
        EXPECT_NE(run.problem.find("did not finish within 1 s"), std::string::npos) << run.problem;
        // Well above the 1 s limit for slow machines, yet far below the 30 s sleep.
        EXPECT_LT(took, 4s) << command;
    }
}

TEST(PasswordCommand, ReadsNothingFromTheTerminal)
{
    // The read must meet end of input at once, leaving line empty; waiting for input would run
    // into the 3 s limit and fail.
    const CommandSecret run = RunPasswordCommand("read line; echo \"got:$line\"", 3s);
    EXPECT_TRUE(run.ok) << run.problem;
    EXPECT_EQ(run.secret, "got:");
}

}  // namespace
}  // namespace mailagent
