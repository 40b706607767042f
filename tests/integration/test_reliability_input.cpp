// Bad input through every door of mailhost: huge and binary message texts,
// attachment paths that are no readable files, batch lines that are no
// messages. The host neither crashes nor blocks, and what can be sent is sent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "Base64.h"
#include "test_reliability_support.h"

namespace mailagent::reliability {
namespace {

// mailhost's own wait; a healthy run ends within seconds of its delivery.
constexpr int kWaitSeconds = 60;
// Twice mailhost's own wait of 60 s, so a host that merely waits to its end still finishes in time
// and only a real hang sets timedOut.
constexpr auto kRunLimit = 120s;

// A batch line holds at most 1 MiB; the subject takes nearly all of it.
constexpr std::size_t kHugeSubjectBytes = 1024 * 1024 - 100;
constexpr std::size_t kOverlongLineBytes = 10 * 1000 * 1000;
constexpr std::size_t kManyCc = 10000;
constexpr std::size_t kBinaryBodyBytes = 256 * 1024;

// Escapes quotes and backslashes alone: a"b becomes "a\"b". Control characters pass through as
// they are, so callers must give text without them; a raw newline would also split the batch line
// in two.
std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The empty fault plan leaves the server well-behaved, so whatever goes wrong here comes from the
// input. server_ is declared before host_ and therefore outlives it.
class BadInput : public testing::Test {
protected:
    void SetUp() override { host_.UseServer(server_.Port()); }

    // Checks only what holds for every batch, no hang and no crash. The exit code is left to the
    // caller, since some batches are meant to fail. The checks are EXPECTs because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    ProcessResult SendBatch(const std::string& lines)
    {
        auto path = host_.Scratch() / "batch.jsonl";
        WriteFile(path, lines);
        auto result = host_.Run({"send", "--batch", path, "--wait", std::to_string(kWaitSeconds)}, kRunLimit);
        EXPECT_FALSE(result.timedOut) << "mailhost hung";
        EXPECT_EQ(result.signal, 0) << "mailhost crashed: " << result.err;
        return result;
    }

    FaultSmtpServer server_{"[]"};
    MailHost host_;
};

TEST_F(BadInput, MegabyteSubjectArrivesWhole)
{
    std::string subject(kHugeSubjectBytes, 'S');
    // The JSON around the subject takes 60 bytes, so the line is 1,048,536 bytes long, 40 short of
    // 1 MiB.
    auto result = SendBatch(R"({"to":"big@example.test","subject":)" + JsonString(subject) +
                            R"(,"body":"small body\n"})" "\n");

    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto kept = server_.Messages();
    ASSERT_EQ(kept.size(), 1u);
    // At least, not exactly: headers such as "Subject" add an S of their own. Counting letters
    // also works if the long header was folded over several lines.
    EXPECT_GE(CountOf(kept[0].data, "S"), kHugeSubjectBytes);
}

TEST_F(BadInput, TenMegabyteLineIsABadLineAndTheNextStillGoes)
{
    std::string subject(kOverlongLineBytes, 'S');
    auto result = SendBatch(R"({"to":"big@example.test","subject":)" + JsonString(subject) + "}\n" +
                            R"({"to":"next@example.test","subject":"Next","body":"2\n"})" "\n");

    // The skipped line alone makes the exit code 1, even though the second message is delivered.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("line 1 skipped: longer than 1 MiB"), std::string::npos) << result.err;
    EXPECT_EQ(server_.MessageCount(), 1u);
}

TEST_F(BadInput, TenThousandCcEntriesNeitherCrashNorBlock)
{
    // The finished list is about 219 KB, well within the 1 MiB line limit, so the number of
    // recipients is what gets tested here.
    std::string cc = "[";
    for (std::size_t index = 0; index < kManyCc; ++index)
        cc += (index ? ",\"" : "\"") + std::string("cc") + std::to_string(index) + "@example.test\"";
    cc += "]";
    auto result = SendBatch(R"({"to":"to@example.test","subject":"Many Cc","cc":)" + cc +
                            R"(,"body":"hello\n"})" "\n");

    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto kept = server_.Messages();
    ASSERT_EQ(kept.size(), 1u);
    // One mailer carries at most 100 envelope recipients.
    EXPECT_LE(CountOf(kept[0].envelope, "\"<cc"), 99u);
    // The To address must be among the 100 kept. With it there are 10,001 recipients, which leaves
    // the 9,901 that the log has to report.
    EXPECT_NE(kept[0].envelope.find("<to@example.test>"), std::string::npos);
    // Those over the limit are not lost in silence.
    EXPECT_NE(host_.Log().find("error Mail Transport Agent message id 1: 9901 recipients over the limit of 100 left out."),
              std::string::npos)
        << host_.Log();
}

TEST_F(BadInput, BinaryBodyWithoutNulArrivesUncut)
{
    // Every byte value but NUL, and none that the body preparation rewrites
    // (line ends, dots that could start a line, spaces).
    std::mt19937 random(8);
    std::string body;
    // Runs on the size reached, not on a count of draws, because a rejected byte adds nothing.
    while (body.size() < kBinaryBodyBytes) {
        // random() % 255 gives 0 to 254, so adding 1 covers 1 to 255 and never NUL.
        auto byte = static_cast<char>(1 + random() % 255);
        if (byte != '\r' && byte != '\n' && byte != '.' && byte != ' ')
            body += byte;
    }
    // The body goes through a file because raw control bytes are not valid inside a JSON string,
    // so a batch line could not carry it.
    auto bodyPath = host_.Scratch() / "body.bin";
    WriteFile(bodyPath, body);

    auto result = host_.Run({"send", "--to", "bin@example.test", "--subject", "Binary", "--body-file",
                             bodyPath, "--wait", std::to_string(kWaitSeconds)},
                            kRunLimit);

    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto kept = server_.Messages();
    ASSERT_EQ(kept.size(), 1u);
    std::string unfolded;
    // Drops each CRLF, so "QUJD\r\nREVG" becomes "QUJDREVG". The inner step skips the CR and the
    // loop's own step the LF. At the last character compare sees a shorter piece and simply finds
    // no match.
    for (std::size_t at = 0; at < kept[0].data.size(); ++at) {
        if (kept[0].data.compare(at, 2, "\r\n") == 0)
            ++at;
        else
            unfolded += kept[0].data[at];
    }
    // Bytes that are not text travel Base64-encoded, every one of them.
    EXPECT_NE(kept[0].data.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
    // One search for the whole encoding, 349,528 characters for 262,144 bytes, so a byte lost or
    // changed anywhere makes it fail.
    EXPECT_NE(unfolded.find(mailagent::Base64Encode(body, false)), std::string::npos) << "the body was cut or changed";
}

// The path comes from a function because the table is built before any test has its scratch
// directory. make also creates whatever must exist at that path.
struct BadAttachment {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the path
};

// gtest finds this by argument type and prints the name in place of the raw bytes of the struct.
void PrintTo(const BadAttachment& bad, std::ostream* out) { *out << bad.name; }

const BadAttachment kBadAttachments[] = {
    {"Missing", [](const TempDir& dir) { return dir / "no-such-file.bin"; }},
    {"Directory",
     [](const TempDir& dir) {
         std::filesystem::create_directory(dir / "a-directory");
         return dir / "a-directory";
     }},
    // Opening a FIFO for reading blocks until a writer comes; none ever does.
    {"Fifo",
     [](const TempDir& dir) {
         auto path = dir / "a-fifo";
         // The mode lets the owner read, so the file's type is the obstacle here and not its
         // permissions.
         mkfifo(path.c_str(), 0600);
         return path;
     }},
};

class BadAttachments : public BadInput, public testing::WithParamInterface<BadAttachment> {};

TEST_P(BadAttachments, AreLeftOutAndTheMessageStillGoes)
{
    auto good = host_.Scratch() / "good-attachment.txt";
    WriteFile(good, "attached\n");
    auto bad = GetParam().make(host_.Scratch());

    // The bad path stands first, so a host that gave up on the list at the first failure would
    // lose the good file too.
    auto result = SendBatch(R"({"to":"att@example.test","subject":"Attachments","body":"see files\n",)"
                            R"("attachments":[)" + JsonString(bad) + "," + JsonString(good) + "]}\n");

    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto kept = server_.Messages();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].data.find("good-attachment.txt"), std::string::npos);
    auto badName = std::filesystem::path(bad).filename().string();
    // Also matches filename="..., which ends in the same text.
    EXPECT_EQ(kept[0].data.find("name=\"" + badName), std::string::npos) << "the bad path was attached";
    // A missing file is "gone"; one that is there but cannot be sent is "left out".
    const std::string log = host_.Log();
    const auto entry = log.find(" warning Mail Transport Agent message id 1: ");
    ASSERT_NE(entry, std::string::npos) << log;
    // Looks only within that one log line, so the path turning up in another entry does not count.
    // If the line is the last and has no newline, substr stops at the end of the log.
    EXPECT_NE(log.substr(entry, log.find('\n', entry) - entry).find(bad), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Paths, BadAttachments, testing::ValuesIn(kBadAttachments),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BadInput, UnreadableAttachmentIsLeftOut)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file whatever its mode; the other cases cover open failures";
    auto locked = host_.Scratch() / "locked";
    std::filesystem::create_directory(locked);
    WriteFile(locked + "/secret.txt", "secret\n");
    // Must follow the write: with mode 0 nobody but root can reach anything inside the directory.
    chmod(locked.c_str(), 0);

    auto result = SendBatch(R"({"to":"att@example.test","subject":"Unreadable","body":"x\n",)"
                            R"("attachments":[)" + JsonString(locked + "/secret.txt") + "]}\n");

    // Restored before the checks, because a failed ASSERT leaves the test at once and the
    // directory could then not be emptied.
    chmod(locked.c_str(), 0700);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto kept = server_.Messages();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].data.find("secret.txt"), std::string::npos);
}

TEST_F(BadInput, BadBatchLinesAreReportedAndTheOthersStillGo)
{
    auto result = SendBatch(R"({"to":"first@example.test","subject":"First","body":"1\n"})" "\n"
                            "this is no JSON\n"
                            R"({"to":42,"subject":"Wrong type"})" "\n"
                            R"(["an","array"])" "\n"
                            "{\"to\":\"cut@example.test\",\"subj\n"
                            R"({"to":"last@example.test","subject":"Last","body":"6\n"})" "\n");

    EXPECT_NE(result.exitCode, 0) << "bad lines must not pass as success";
    auto said = result.out + result.err;
    for (const char* line : {"2", "3", "4", "5"})
        EXPECT_NE(said.find(std::string("line ") + line), std::string::npos) << said;
    // Two of six: the last message arrives only if reading goes on past all four bad lines.
    EXPECT_EQ(server_.MessageCount(), 2u) << said;
}

}  // namespace
}  // namespace mailagent::reliability
