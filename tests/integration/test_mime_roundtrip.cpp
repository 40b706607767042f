// Composed messages read back by a real parser: Python's standard email
// package finds the same headers, parts and file names, and every attachment
// decodes to the bytes attached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SmtpMailer.h"
#include "TestSupport.h"

extern char** environ;

namespace mailagent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kCheckerTimeLimit = std::chrono::seconds(60);
constexpr auto kWaitStep = std::chrono::milliseconds(20);

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

using test::RandomBytes;

// Runs argv with stdout to `output`; the exit status, or -1 when it had to be
// killed at the time limit.
int RunWithTimeLimit(const std::vector<std::string>& args, const fs::path& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kCheckerTimeLimit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ParsedPart {
    std::string contentType;
    std::string fileName;
    std::string payload;
};

struct ParsedMessage {
    std::multimap<std::string, std::string> headers;
    bool multipart = false;
    std::vector<ParsedPart> parts;
    int defects = -1;
};

std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

ParsedMessage ReadFindings(const std::string& report)
{
    ParsedMessage message;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> f = SplitTabs(line);
        if (f[0] == "header" && f.size() == 3) {
            message.headers.emplace(f[1], f[2]);
        } else if (f[0] == "multipart" && f.size() == 2) {
            message.multipart = f[1] == "yes";
        } else if (f[0] == "part" && f.size() == 5) {
            message.parts.push_back({f[2], f[3], ReadFile(f[4])});
        } else if (f[0] == "defects" && f.size() == 2) {
            message.defects = std::stoi(f[1]);
        } else {
            ADD_FAILURE() << "unexpected line from the checker: " << line;
        }
    }
    return message;
}

class MimeRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(kPython, X_OK) != 0) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << kPython << " is needed for this test";
            }
            GTEST_SKIP() << kPython << " is missing";
        }
        std::string pattern = (fs::temp_directory_path() / "mailagent-mime-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        mailer_.AddRecipient("Carl <carl@example.net>", kTo);
        mailer_.AddRecipient("dora@example.org", kCc);
        mailer_.AddRecipient("eve@example.org", kBcc);
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    void Attach(const std::string& name, const std::string& content)
    {
        const fs::path path = dir_ / name;
        WriteFile(path, content);
        ASSERT_TRUE(mailer_.AddAttachment(path.string()));
    }

    // The composed text, as the server keeps it after the end-of-data line.
    ParsedMessage Parse()
    {
        std::string text = mailer_.ComposeMessage();
        constexpr std::string_view kEndOfDataLine = ".\r\n";
        EXPECT_TRUE(text.ends_with(std::string("\r\n") + std::string(kEndOfDataLine)));
        text.resize(text.size() - kEndOfDataLine.size());
        WriteFile(dir_ / "message.eml", text);
        const fs::path report = dir_ / "report.txt";
        const std::string checker = std::string(MAILAGENT_FIXTURES_DIR) + "/mime_roundtrip_check.py";
        const int status = RunWithTimeLimit({kPython, checker, (dir_ / "message.eml").string(), dir_.string()}, report);
        EXPECT_EQ(status, 0) << "the checker failed or ran out of time";
        return ReadFindings(ReadFile(report));
    }

    std::string Header(const ParsedMessage& message, const std::string& name)
    {
        EXPECT_EQ(message.headers.count(name), 1u) << name;
        const auto it = message.headers.find(name);
        return it == message.headers.end() ? std::string() : it->second;
    }

    void ExpectEnvelopeHeaders(const ParsedMessage& message)
    {
        EXPECT_EQ(Header(message, "From"), "ann@example.com (Ann Sender) ");
        EXPECT_EQ(Header(message, "Reply-To"), "ann@example.com");
        EXPECT_EQ(Header(message, "To"), "bob@example.org, carl@example.net");
        EXPECT_EQ(Header(message, "Cc"), "dora@example.org");
        EXPECT_EQ(Header(message, "Subject"), "Round trip");
        EXPECT_FALSE(Header(message, "Date").empty());
        EXPECT_EQ(message.headers.count("Bcc"), 0u);
        EXPECT_EQ(message.defects, 0);
    }

    static std::string WithoutTrailingLineEnds(std::string text)
    {
        while (text.ends_with("\r\n")) {
            text.resize(text.size() - 2);
        }
        return text;
    }

    fs::path dir_;
    SmtpMailer mailer_{"bob@example.org", "Ann Sender<ann@example.com>", "Round trip",
                       "Hello,\n.a line that begins with a dot\n..and two\nend", "localhost", 25, false};
    const std::string plainAsSent_ = "Hello,\r\n.a line that begins with a dot\r\n..and two\r\nend";
};

TEST_F(MimeRoundTripTest, PlainMessageIsOneTextPart)
{
    const ParsedMessage message = Parse();
    ExpectEnvelopeHeaders(message);
    EXPECT_FALSE(message.multipart);
    EXPECT_EQ(message.headers.count("MIME-Version"), 0u);
    ASSERT_EQ(message.parts.size(), 1u);
    EXPECT_EQ(message.parts[0].contentType, "text/plain");
    EXPECT_EQ(WithoutTrailingLineEnds(message.parts[0].payload), plainAsSent_);
}

TEST_F(MimeRoundTripTest, AttachmentsDecodeToTheirBytes)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.bin", ""},
        {"one.gif", RandomBytes(1, 1)},
        {"line.zip", RandomBytes(57, 2)},
        {"line-and-one.exe", RandomBytes(58, 3)},
        {"large.jpeg", RandomBytes(3 * 1024 * 1024, 4)},
    };
    for (const auto& [name, content] : files) {
        Attach(name, content);
    }
    const ParsedMessage message = Parse();
    ExpectEnvelopeHeaders(message);
    EXPECT_TRUE(message.multipart);
    EXPECT_EQ(Header(message, "MIME-Version"), "1.0");
    ASSERT_EQ(message.parts.size(), files.size() + 1);
    EXPECT_EQ(message.parts[0].contentType, "text/plain");
    EXPECT_EQ(WithoutTrailingLineEnds(message.parts[0].payload), plainAsSent_);
    const char* types[] = {"application/x-other-1", "image/gif", "application/x-zip-compressed",
                           "application/x-exectype-1", "image/jpg"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ParsedPart& part = message.parts[i + 1];
        EXPECT_EQ(part.fileName, files[i].first);
        EXPECT_EQ(part.contentType, types[i]) << files[i].first;
        EXPECT_TRUE(part.payload == files[i].second) << files[i].first << " does not decode to its bytes";
    }
}

TEST_F(MimeRoundTripTest, HtmlBodyIsTheAlternativeOfTheText)
{
    const std::string html = "<html><body><p>" + std::string(300, 'h') + "</p>\n.dot</body></html>\n";
    ASSERT_TRUE(mailer_.SetHtmlBody(html));
    const ParsedMessage message = Parse();
    ExpectEnvelopeHeaders(message);
    ASSERT_EQ(message.parts.size(), 2u);
    EXPECT_EQ(message.parts[0].contentType, "text/plain");
    EXPECT_EQ(WithoutTrailingLineEnds(message.parts[0].payload), plainAsSent_);
    EXPECT_EQ(message.parts[1].contentType, "text/html");
    EXPECT_EQ(message.parts[1].payload, html);
}

TEST_F(MimeRoundTripTest, HtmlBodyAndAttachmentsTogether)
{
    const std::string html = "<p>both</p>";
    ASSERT_TRUE(mailer_.SetHtmlBody(html));
    const std::string binary = RandomBytes(1000, 5);
    Attach("notes.txt", "plain notes\r\n");
    Attach("data.bin", binary);
    const ParsedMessage message = Parse();
    ExpectEnvelopeHeaders(message);
    ASSERT_EQ(message.parts.size(), 4u);
    EXPECT_EQ(message.parts[1].contentType, "text/html");
    EXPECT_EQ(message.parts[1].payload, html);
    EXPECT_EQ(message.parts[2].contentType, "plain/txt");
    EXPECT_EQ(message.parts[2].fileName, "notes.txt");
    EXPECT_EQ(message.parts[2].payload, "plain notes\r\n");
    EXPECT_EQ(message.parts[3].fileName, "data.bin");
    EXPECT_TRUE(message.parts[3].payload == binary);
}

}  // namespace
}  // namespace mailagent
