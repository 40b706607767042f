#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "FileReader.h"
#include "SmtpMailer.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

namespace fs = std::filesystem;

class MessageAttachmentTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& content) { return scratch_.Write(name, content); }

    test::TemporaryDirectory scratch_{"mailagent-attach"};
    // Bound to the path inside scratch_, so scratch_ must stay declared above it: members are
    // initialized in order of declaration.
    const fs::path& dir_ = scratch_.Path();
    SmtpMailer mailer_{false, 25};
};

using test::RandomBytes;

TEST(MessageFileNameTest, TakesThePartAfterTheLastSeparator)
{
    // If the path holds a slash, the last slash decides and a backslash stays part of the name, as
    // in "b\c.txt". A backslash separates only where there is no slash. A path that ends in a
    // separator gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/ann/notes.txt", "notes.txt"},
        {"C:\\Users\\ann\\notes.txt", "notes.txt"},
        {"a\\b/c.txt", "c.txt"},
        {"a/b\\c.txt", "b\\c.txt"},
        {"notes.txt", "notes.txt"},
        {"dir/", ""},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(AttachmentFileName(path), name) << path;
    }
}

// The draft keeps where the file is and its size; its content is read and
// encoded only as the message text is.
TEST_F(MessageAttachmentTest, AttachesTheFileUnderItsNameWithItsSize)
{
    const std::string content = RandomBytes(57, 1);
    const std::string path = Write("data.bin", content);
    ASSERT_TRUE(mailer_.AddAttachment(path));
    ASSERT_EQ(mailer_.GetDraft().GetAttachments().size(), 1u);
    const Attachment& attachment = mailer_.GetDraft().GetAttachments()[0];
    EXPECT_EQ(attachment.fileName, "data.bin");
    EXPECT_EQ(attachment.path, path);
    EXPECT_EQ(attachment.size, 57u);
    mailer_.SetSender("from@example.org");
    EXPECT_NE(mailer_.MessageText().find("\r\n\r\n" + Base64Encode(content, true) + "\r\n"), std::string::npos)
        << "76 characters and CR LF";
}

TEST_F(MessageAttachmentTest, ReadsFilesLargerThanOneChunkWhole)
{
    const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 2);
    ASSERT_TRUE(mailer_.AddAttachment(Write("big.bin", content)));
    mailer_.SetSender("from@example.org");
    EXPECT_NE(mailer_.MessageText().find("\r\n\r\n" + Base64Encode(content, true) + "\r\n\r\n--"), std::string::npos);
}

TEST_F(MessageAttachmentTest, EmptyFileGivesAnEmptyRecord)
{
    ASSERT_TRUE(mailer_.AddAttachment(Write("empty.txt", "")));
    EXPECT_EQ(mailer_.GetDraft().GetAttachments().at(0).size, 0u);
    ASSERT_TRUE(mailer_.SetHtmlBody("<p>old</p>"));
    EXPECT_TRUE(mailer_.SetHtmlBodyFromFile(Write("empty.html", "")));
    EXPECT_TRUE(mailer_.GetDraft().GetHtmlBody().empty());
}

TEST_F(MessageAttachmentTest, RefusesWhatIsNotAReadableRegularFile)
{
    const std::string missing = (dir_ / "missing.txt").string();
    const std::string unreadable = Write("secret.txt", "x");
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    for (const std::string& path : {std::string(), missing, dir_.string()}) {
        EXPECT_FALSE(mailer_.AddAttachment(path)) << path;
        EXPECT_FALSE(mailer_.SetHtmlBodyFromFile(path)) << path;
    }
    if (::geteuid() != 0) {  // root reads it anyway
        EXPECT_FALSE(mailer_.AddAttachment(unreadable));
    }
    EXPECT_TRUE(mailer_.GetDraft().GetAttachments().empty());
    EXPECT_TRUE(mailer_.GetDraft().GetHtmlBody().empty());
}

// A FIFO with a writer that never writes would block any read for ever. The
// test holds the only writer and drops it after the time limit, which ends a
// blocked read, so the test itself cannot hang.
TEST_F(MessageAttachmentTest, RefusesAFifoWithoutWaitingForItsWriter)
{
    const std::string fifo = (dir_ / "pipe.txt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening for reading and writing does not wait for another end on Linux. While this
    // descriptor is open, a reader sees no end of file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The launch policy matters: a deferred task would not start until get, and wait_for would
    // never report it ready.
    auto attached = std::async(std::launch::async, [&] { return ReadRegularFile(fifo).has_value(); });
    const bool finished = attached.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::close(writer);
    EXPECT_TRUE(finished) << "reading the FIFO blocked";
    // get waits for the task, so it has to come after the writer is closed; before that, a blocked
    // read would hang the test here.
    EXPECT_FALSE(attached.get());
    EXPECT_FALSE(mailer_.AddAttachment("/dev/null")) << "a device is not a regular file";
}

TEST_F(MessageAttachmentTest, RemovesTheFirstRecordOfTheSameExactName)
{
    const std::string first = Write("a.txt", "first");
    ASSERT_TRUE(mailer_.AddAttachment(first));
    ASSERT_TRUE(mailer_.AddAttachment(Write("b.txt", "other")));
    ASSERT_TRUE(mailer_.AddAttachment(first));
    EXPECT_FALSE(mailer_.RemoveAttachment("A.txt"));
    EXPECT_FALSE(mailer_.RemoveAttachment(""));
    EXPECT_TRUE(mailer_.RemoveAttachment("C:\\elsewhere\\a.txt"));
    ASSERT_EQ(mailer_.GetDraft().GetAttachments().size(), 2u);
    EXPECT_EQ(mailer_.GetDraft().GetAttachments()[0].fileName, "b.txt");
    EXPECT_EQ(mailer_.GetDraft().GetAttachments()[1].fileName, "a.txt");
    EXPECT_TRUE(mailer_.RemoveAttachment(first));
    EXPECT_TRUE(mailer_.RemoveAttachment("b.txt"));
    EXPECT_FALSE(mailer_.RemoveAttachment("b.txt")) << "the list is empty";
}

TEST_F(MessageAttachmentTest, FileNamesLoseTheirControlBytes)
{
    ASSERT_TRUE(mailer_.AddAttachment(Write("a\tb\x1b\x7f.txt", "x")));
    ASSERT_EQ(mailer_.GetDraft().GetAttachments().size(), 1u);
    EXPECT_EQ(mailer_.GetDraft().GetAttachments()[0].fileName, "ab.txt");
    EXPECT_TRUE(mailer_.RemoveAttachment("a\tb.txt"));
}

TEST_F(MessageAttachmentTest, HtmlBodyKeepsTheCharsetItsBytesAreIn)
{
    const std::pair<std::string, Charset> cases[] = {
        {"<p>plain</p>", Charset::Ascii},
        {"<p>Gr\xc3\xbc\xc3\x9f" "e</p>", Charset::Utf8},
        {"<p>Gr\xfc\xdf" "e</p>", Charset::Latin1},
    };
    for (const auto& [html, charset] : cases) {
        ASSERT_TRUE(mailer_.SetHtmlBody(html));
        EXPECT_EQ(mailer_.GetDraft().GetHtmlCharset(), charset) << html;
        ASSERT_TRUE(mailer_.SetHtmlBodyFromFile(Write("page.html", html)));
        EXPECT_EQ(mailer_.GetDraft().GetHtmlCharset(), charset) << html;
    }
}

TEST_F(MessageAttachmentTest, ClearAttachmentsEmptiesTheList)
{
    ASSERT_TRUE(mailer_.AddAttachment(Write("a.txt", "a")));
    mailer_.ClearAttachments();
    EXPECT_TRUE(mailer_.GetDraft().GetAttachments().empty());
}

TEST_F(MessageAttachmentTest, HtmlBodyIsHeldEncodedWhateverItsSource)
{
    const std::string html = "<html><body>" + std::string(100, 'h') + "</body></html>";
    const std::string expected = Base64Encode(html, true);
    EXPECT_FALSE(mailer_.SetHtmlBody(std::string()));
    EXPECT_FALSE(mailer_.SetHtmlBody(std::vector<std::uint8_t>()));
    ASSERT_TRUE(mailer_.SetHtmlBody(html));
    EXPECT_EQ(mailer_.GetDraft().GetHtmlBody(), expected);
    ASSERT_TRUE(mailer_.SetHtmlBody(std::vector<std::uint8_t>(html.begin(), html.end())));
    EXPECT_EQ(mailer_.GetDraft().GetHtmlBody(), expected);
    ASSERT_TRUE(mailer_.SetHtmlBodyFromFile(Write("page.html", html)));
    EXPECT_EQ(mailer_.GetDraft().GetHtmlBody(), expected);
}

}  // namespace
}  // namespace mailagent
