// The message text read piece by piece: the same bytes whatever the size of
// the reader's buffer, the same as the whole Base64 of each attachment at
// its place, the size known before the first byte, and a file that changed
// after it was sized ending the text early with the cause.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "DkimSigner.h"
#include "MessageComposer.h"
#include "MessageSource.h"
#include "PrebuiltMessage.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kNow = 1204722189;
constexpr const char* kId = "<source.test@example.test>";

std::vector<DkimSigningKey> SigningKeys()
{
    static const DkimKey rsa = *DkimKey::Generate(DkimAlgorithm::RsaSha256);
    static const DkimKey ed25519 = *DkimKey::Generate(DkimAlgorithm::Ed25519Sha256);
    return {{rsa, "s1"}, {ed25519, "e1"}};
}

// dkimpy's verdict on each signature of `message`, top down.
std::vector<std::string> DkimpyVerdicts(const std::string& message, const std::vector<DkimSigningKey>& keys)
{
    test::TemporaryDirectory folder("source-dkim");
    std::string records;
    for (const DkimSigningKey& key : keys) {
        records += key.selector + "._domainkey.example.com " + key.key.Record() + "\n";
    }
    const std::string command = "/usr/bin/python3 " MAILAGENT_FIXTURES_DIR "/dkim_verify.py '" +
                                folder.Write("message.eml", message) + "' '" + folder.Write("records", records) + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> verdicts;
    char line[256];
    while (pipe && std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        verdicts.emplace_back(line, std::string_view(line).find_first_of("\r\n"));
    }
    return verdicts;
}

// Buffers from one byte to more than a chunk of input, cut across Base64
// lines, CR LF pairs and chunk ends.
const std::size_t kReadSizes[] = {1, 2, 3, 7, 76, 78, 4096, 65536, kSourceChunkInputBytes + 1, 1 << 21};

// Reads `source` from its start in reads of `room` bytes; every read but
// the last must fill the buffer.
std::string ReadInPieces(MessageSource& source, std::size_t room)
{
    source.Restart();
    std::string text;
    std::string buffer(room, '\0');
    for (;;) {
        const std::size_t count = source.Read(buffer.data(), room);
        text.append(buffer.data(), count);
        if (count < room) {
            EXPECT_EQ(source.Read(buffer.data(), room), 0u) << "a short read is the end";
            return text;
        }
    }
}

struct DraftCase {
    const char* name;
    std::string body;
    std::string html;
    std::vector<std::size_t> attachmentSizes;
};

const std::vector<DraftCase>& DraftCases()
{
    static const std::vector<DraftCase> cases = {
        {"plain", "Hello,\n.a dot at a line start\rlone CR\nlone LF\r\n..two dots\n.", "", {}},
        {"HTML alternative", "Plain text.\n.\n", "<p>Gr\xc3\xbc\xc3\x9f" "e</p>\n.<p>dot</p>", {}},
        {"Latin-1 body and small files", "Gr\xfc\xdf" "e\n.dot\n", "", {0, 1, 2, 3, 57, 76 * 3}},
        {"chunk edges", "see the files", "<b>files</b>",
         {65535, 65536, 65537, kSourceChunkInputBytes - 1, kSourceChunkInputBytes, kSourceChunkInputBytes + 1}},
        {"one large file", ".starts with a dot", "", {(1u << 20) + 1}},
    };
    return cases;
}

class MessageSourceTest : public ::testing::Test {
protected:
    // The draft of `c` with its files written under `folder`, or files of
    // the same names and no content.
    MessageDraft Draft(const DraftCase& c, const std::string& folder, bool withContent)
    {
        MessageDraft draft;
        draft.SetSender("Ann Sender <ann@example.com>");
        draft.AddRecipient("bob@example.org", kTo);
        draft.SetSubject("Files");
        draft.SetBody(c.body);
        if (!c.html.empty()) {
            draft.SetHtmlBody(c.html);
        }
        fs::create_directories(scratch_.Path() / folder);
        for (std::size_t i = 0; i < c.attachmentSizes.size(); ++i) {
            const std::string name = folder + "/file" + std::to_string(i) + ".bin";
            const std::string content = withContent ? Content(i, c.attachmentSizes[i]) : std::string();
            EXPECT_TRUE(draft.AddAttachment(scratch_.Write(name, content))) << name;
        }
        return draft;
    }

    static std::string Content(std::size_t index, std::size_t size)
    {
        return test::RandomBytes(size, static_cast<unsigned>(index + 7));
    }

    test::TemporaryDirectory scratch_{"mailagent-source"};
};

// The text with empty files, each file's whole Base64 put where its empty
// one stands: after its part header, before the delimiter.
std::string WithFilesInPlace(std::string emptyText, const DraftCase& c)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.attachmentSizes.size(); ++i) {
        at = emptyText.find("filename=\"file" + std::to_string(i) + ".bin\"", at);
        at = emptyText.find("\r\n\r\n", at) + 4;
        const std::string encoded =
            Base64Encode(test::RandomBytes(c.attachmentSizes[i], static_cast<unsigned>(i + 7)), true);
        emptyText.insert(at, encoded);
        at += encoded.size();
    }
    return emptyText;
}

TEST_F(MessageSourceTest, StreamedTextIsTheComposedOneAtEveryReadSize)
{
    for (const DraftCase& c : DraftCases()) {
        const MessageDraft draft = Draft(c, "full", true);
        const FixedHeader header = FixHeader(draft, ShapeOf(draft), kNow, kId);
        const MessageDraft empty = Draft(c, "empty", false);
        const std::string expected = WithFilesInPlace(ComposeMessage(empty, header), c);
        MessageSource source = ComposedSource(draft, header);
        EXPECT_EQ(source.Size(), expected.size()) << c.name << ": sized before reading";
        EXPECT_EQ(ComposeMessage(draft, header), expected) << c.name;
        for (const std::size_t room : kReadSizes) {
            if (room == 1 && expected.size() > (1u << 20)) {
                continue;  // a byte at a time is covered by the smaller drafts
            }
            EXPECT_EQ(ReadInPieces(source, room), expected) << c.name << ", reads of " << room;
            EXPECT_EQ(source.Problem().fault, SourceFault::None) << c.name;
        }
    }
}

TEST(PrebuiltSourceTest, StreamedTextIsThePrebuiltTextAtEveryReadSize)
{
    const std::string texts[] = {
        "From: a@example.org\r\nSubject: x\r\n\r\nbody\r\n",
        "From: a@example.org\n\n.dot\nlast line unended",
        "From: a@example.org\r\rbody\rwith lone CRs\r",
        "From: a@example.org\r\n\r\nmixed\r\n\n\r.\r\n",
        "From: a@example.org\n",
        "From: a@example.org",
    };
    for (const std::string& text : texts) {
        const Bytes expected = PrebuiltMessageText(text);
        MessageSource source = PrebuiltMessageSource(text);
        EXPECT_EQ(source.Size(), expected.size()) << text;
        for (const std::size_t room : {1u, 2u, 3u, 5u, 64u}) {
            EXPECT_EQ(ReadInPieces(source, room), expected) << text << ", reads of " << room;
        }
    }
}

TEST_F(MessageSourceTest, SignatureOfTheStreamIsTheSignatureOfTheWholeText)
{
    const std::vector<DkimSigningKey> keys = SigningKeys();
    for (const DraftCase& c : DraftCases()) {
        const MessageDraft draft = Draft(c, "signed", true);
        const FixedHeader header = FixHeader(draft, ShapeOf(draft), kNow, kId);
        const Bytes whole = ComposeMessage(draft, header);
        MessageSource source = ComposedSource(draft, header);
        const std::optional<std::string> streamed = DkimSignatureFields(source, "example.com", keys, kNow);
        ASSERT_TRUE(streamed) << c.name;
        EXPECT_EQ(*streamed, DkimSignatureFields(whole, "example.com", keys, kNow)) << c.name;

        SignSource(source, {"example.com", keys, kNow});
        EXPECT_EQ(source.Size(), streamed->size() + whole.size()) << c.name;
        const std::string sent = ReadInPieces(source, 4096);
        EXPECT_EQ(sent, *streamed + whole) << c.name;
        EXPECT_EQ(DkimpyVerdicts(sent, keys), (std::vector<std::string>{"pass", "pass"})) << c.name;
    }
}

// What becomes of a file after the draft took its size, and when.
struct ChangeCase {
    const char* name;
    SourceFault fault;
    bool afterFirstChunk;  // else before the first byte of the text
    void (*change)(const std::string& path);
};

void Shrink(const std::string& path)
{
    fs::resize_file(path, 100);
}

void Grow(const std::string& path)
{
    std::ofstream(path, std::ios::app) << "more";
}

void Remove(const std::string& path)
{
    fs::remove(path);
}

void MakeADirectory(const std::string& path)
{
    fs::remove(path);
    fs::create_directory(path);
}

TEST_F(MessageSourceTest, AFileThatChangedAfterItWasSizedEndsTheTextWithTheCause)
{
    const ChangeCase cases[] = {
        {"shrunk before", SourceFault::FileChanged, false, Shrink},
        {"grown before", SourceFault::FileChanged, false, Grow},
        {"removed before", SourceFault::FileGone, false, Remove},
        {"a directory before", SourceFault::FileGone, false, MakeADirectory},
        {"shrunk while read", SourceFault::FileChanged, true, Shrink},
        {"grown while read", SourceFault::FileChanged, true, Grow},
    };
    const std::size_t size = 3 * kSourceChunkInputBytes;
    for (const ChangeCase& c : cases) {
        const std::string path = scratch_.Write(std::string("changed-") + c.name, Content(0, size));
        MessageDraft draft;
        draft.SetSender("ann@example.com");
        draft.AddRecipient("bob@example.org", kTo);
        draft.SetBody("see the file");
        ASSERT_TRUE(draft.AddAttachment(path));
        MessageSource source = ComposedSource(draft, FixHeader(draft, BodyShape::Multipart, kNow, kId));
        EXPECT_TRUE(source.FilesUnchanged()) << c.name;
        std::string buffer(1000, '\0');
        std::string text;
        if (c.afterFirstChunk) {
            // Past the header and into the file: its first chunk is read.
            while (text.size() < 10000) {
                text.append(buffer.data(), source.Read(buffer.data(), buffer.size()));
            }
        }
        c.change(path);
        while (const std::size_t count = source.Read(buffer.data(), buffer.size())) {
            text.append(buffer.data(), count);
        }
        EXPECT_EQ(source.Problem().fault, c.fault) << c.name;
        EXPECT_EQ(source.Problem().path, path) << c.name;
        EXPECT_FALSE(source.Problem().detail.empty()) << c.name;
        EXPECT_LT(text.size(), source.Size()) << c.name << ": the text never passes for whole";
        EXPECT_EQ(source.Read(buffer.data(), buffer.size()), 0u) << c.name;
        if (!c.afterFirstChunk) {
            source.Restart();
            EXPECT_FALSE(source.FilesUnchanged()) << c.name << ": seen without reading";
            EXPECT_EQ(source.Problem().fault, c.fault) << c.name;
        }
    }
}

TEST_F(MessageSourceTest, AnEmptyFileThatGainedBytesIsCaughtToo)
{
    const std::string path = scratch_.Write("empty.bin", "");
    MessageDraft draft;
    draft.SetSender("ann@example.com");
    draft.AddRecipient("bob@example.org", kTo);
    ASSERT_TRUE(draft.AddAttachment(path));
    MessageSource source = ComposedSource(draft, FixHeader(draft, BodyShape::Multipart, kNow, kId));
    const std::string unchanged = ReadInPieces(source, 4096);
    EXPECT_EQ(unchanged.size(), source.Size());
    Grow(path);
    ReadInPieces(source, 4096);
    EXPECT_EQ(source.Problem().fault, SourceFault::FileChanged);
}

}  // namespace
}  // namespace mailagent
