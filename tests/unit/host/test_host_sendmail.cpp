// The pieces of `mailhost sendmail`: its options as other sendmails take
// them, the message read from standard input, the header's fields and
// addresses, and the queue runner's one-at-a-time protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "MessageHeader.h"
#include "QueueRunner.h"
#include "SendmailCommand.h"
#include "SendmailInput.h"
#include "SendmailRecipients.h"
#include "TestSupport.h"

namespace {

using namespace mailagent::host;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One accepted command line with the option values it must produce. An empty sender or fullName
// means the option was not given, while a given null sender reads back as "<>".
struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    // Set by -t, which does not drop recipients named on the command line: "-t c@z" gives true
    // here and still lists c@z.
    bool fromHeader;
    // True unless -i or -oi is given, also inside a cluster such as "-ti".
    bool dotEnds;
    std::string sender;
    std::string fullName;
    // Addresses in the order given, without display names or repeats: the arguments "a@x, Bob
    // <b@y>" and "a@x" give a@x and b@y.
    std::vector<std::string> recipients;
};

TEST(SendmailOptions, TakeWhatMailProgramsPass)
{
    // A value may be attached to its option or follow as the next argument, so "-fme@x" and "-f
    // me@x" mean the same. Ignored options such as -N and -R must still consume their value;
    // otherwise "never" and "hdrs" would turn up among the recipients. Options are also recognised
    // after a recipient, until "--" makes the rest recipients.
    const OptionsCase cases[] = {
        {"plain recipients", {"a@x", "b@y"}, false, true, "", "", {"a@x", "b@y"}},
        {"-t alone", {"-t"}, true, true, "", "", {}},
        {"-t with command-line recipients", {"-t", "c@z"}, true, true, "", "", {"c@z"}},
        {"-i", {"-i", "a@x"}, false, false, "", "", {"a@x"}},
        {"-oi", {"-oi", "a@x"}, false, false, "", "", {"a@x"}},
        {"neomutt", {"-oem", "-oi", "--", "a@x"}, false, false, "", "", {"a@x"}},
        {"git send-email", {"-i", "-f", "me@x", "a@x", "b@x"}, false, false, "me@x", "", {"a@x", "b@x"}},
        {"cron", {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"}, false, false, "", "CronDaemon", {"root"}},
        {"clustered flags", {"-ti", "-fme@x"}, true, false, "me@x", "", {}},
        {"separate values", {"-f", "me@x", "-F", "Ann Example", "-B", "8BITMIME", "a@x"}, false, true,
         "me@x", "Ann Example", {"a@x"}},
        {"-r is -f", {"-r", "me@x", "a@x"}, false, true, "me@x", "", {"a@x"}},
        {"null sender", {"-f", "<>", "a@x"}, false, true, "<>", "", {"a@x"}},
        {"empty -f is the null sender", {"-f", "", "a@x"}, false, true, "<>", "", {"a@x"}},
        {"attached null sender", {"-f<>", "a@x"}, false, true, "<>", "", {"a@x"}},
        {"ignored with values", {"-N", "never", "-R", "hdrs", "-V", "env1", "-L", "tag", "-odb", "a@x"}, false,
         true, "", "", {"a@x"}},
        {"ignored flags", {"-v", "-m", "-n", "-U", "-bm", "a@x"}, false, true, "", "", {"a@x"}},
        {"after --, a dash is a recipient", {"--", "-t"}, false, true, "", "", {"-t"}},
        {"options after recipients", {"a@x", "-i"}, false, false, "", "", {"a@x"}},
        {"quoted local part", {"\"john doe\"@example.net"}, false, true, "", "", {"\"john doe\"@example.net"}},
        {"a list in one argument, a name and a repeat", {"a@x, Bob <b@y>", "a@x"}, false, true, "", "",
         {"a@x", "b@y"}},
        {"quoted sender", {"-f", "\"ann e\"@x", "a@x"}, false, true, "\"ann e\"@x", "", {"a@x"}},
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<SendmailOptions> options = ParseSendmailArguments(c.args, error);
        // This must stop the test on a refusal, because the lines below dereference the optional.
        // The parser's own error text is printed to say why.
        ASSERT_TRUE(options) << error;
        EXPECT_EQ(options->recipientsFromHeader, c.fromHeader);
        EXPECT_EQ(options->dotEndsMessage, c.dotEnds);
        EXPECT_EQ(options->sender, c.sender);
        EXPECT_EQ(options->fullName, c.fullName);
        EXPECT_EQ(options->recipients, c.recipients);
    }
}

TEST(SendmailOptions, RefuseWhatWouldChangeTheMeaningOrIsMissing)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"no recipient", {}, "no recipient given; name one, or take them from the message with -t"},
        {"unknown option", {"-Z", "a@x"}, "unknown option -Z"},
        {"long option", {"--help"}, "unknown option --help"},
        {"other config", {"-C", "/etc/other.cf", "a@x"}, "unknown option -C"},
        {"smtp on stdin", {"-bs"}, "mode -bs is not offered; only a message on standard input (-bm) is"},
        {"queue listing", {"-bp"}, "mode -bp is not offered; only a message on standard input (-bm) is"},
        {"missing value", {"a@x", "-f"}, "option -f needs a value"},
        {"sender with a line break", {"-f", "me@x\r\nBcc: y", "a@x"}, "-f and -F take no control characters"},
        {"name with a line break", {"-F", "Ann\nBcc: y", "a@x"}, "-f and -F take no control characters"},
        {"sender without its closing bracket", {"-f", "Bob <c@d", "a@x"}, "-f takes one address, or <> for none"},
        {"sender name around no address", {"-f", "Name <>", "a@x"}, "-f takes one address, or <> for none"},
        {"two senders", {"-f", "a@b, c@d", "a@x"}, "-f takes one address, or <> for none"},
        {"sender that is only a name", {"-f", "Bob Example", "a@x"}, "-f takes one address, or <> for none"},
        {"recipient with a line break", {"a@x\nb@y"}, "a recipient holds a control character"},
        {"sender with a parameter", {"-f", "<a@x.test SIZE=1>", "a@x"},
         "the sender \"a@x.test SIZE=1\" cannot be used: it holds a space outside quotes"},
        {"recipient with parameters", {"<a@x.test NOTIFY=NEVER ORCPT=rfc822;boss@x.test>"},
         "the address \"a@x.test NOTIFY=NEVER ORCPT=rfc822;boss@x.test\" cannot be used: it holds a space "
         "outside quotes"},
        {"recipient with a closing bracket", {"a@x.test>"},
         "the address \"a@x.test>\" cannot be used: it holds an angle bracket"},
        {"100,000-octet local part", {std::string(100000, 'l') + "@x.test"},
         "the address \"" + std::string(60, 'l') + "...\" cannot be used: its local part is longer than 64 octets"},
        {"recipient that is only a name", {"Bob Example"}, "\"Bob Example\" is no address"},
        {"recipient with an empty path", {"Bob <>"}, "\"Bob <>\" names no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // A refusal shows in two ways, an empty optional and the error text, and both are checked.
        EXPECT_FALSE(ParseSendmailArguments(c.args, error));
        EXPECT_EQ(error, c.error);
    }
}

// What StreamSendmailMessage wrote, with its result.
struct Streamed {
    // Holds the fault, the header text and the size that the reader reported, to be compared with
    // the bytes that reached the file.
    SendmailInput input;
    std::string written;
};

// Runs the reader on a string and collects what it wrote through a memory file, so no file on disk
// is needed. A limit of 0 means no limit.
Streamed Stream(const std::string& text, bool dotEnds, std::int64_t limit = 0)
{
    const int fd = ::memfd_create("message", MFD_CLOEXEC);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // void functions.
    EXPECT_GE(fd, 0);
    std::istringstream in(text);
    Streamed streamed{StreamSendmailMessage(in, dotEnds, limit, fd), {}};
    std::string piece(4096, '\0');
    for (off_t at = 0;;) {
        // pread takes an explicit position, so the copy starts at octet 0 although the writes have
        // moved the descriptor's own offset to the end. A result of 0 is the end of the file and a
        // negative one an error; both end the loop.
        const ssize_t got = ::pread(fd, piece.data(), piece.size(), at);
        if (got <= 0)
            break;
        // Only the octets just read are appended, since a short last read leaves older data in the
        // rest of the piece.
        streamed.written.append(piece.data(), static_cast<std::size_t>(got));
        at += got;
    }
    ::close(fd);
    return streamed;
}

TEST(SendmailInput, ALoneDotEndsTheMessageUnlessDotsAreIgnored)
{
    struct Case {
        const char* name;
        std::string input;
        bool dotEnds;
        std::string message;
    };
    // The ending dot is not part of the message: "x\n.\nnot read\n" leaves "x\n". A dot counts as
    // alone when LF, CR LF or the end of input follows it, so ".\rz" is ordinary text. Leading
    // dots are not unstuffed, and "..x" stays as it is. The \xe9 literal is split before the b
    // because a hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {"to the end", "A: b\n\nx\n", true, "A: b\n\nx\n"},
        {"no final line end", "A: b\n\nx", true, "A: b\n\nx"},
        {"lone dot ends", "A: b\n\nx\n.\nnot read\n", true, "A: b\n\nx\n"},
        {"lone dot with cr ends", "A: b\r\n\r\nx\r\n.\r\nnot read\r\n", true, "A: b\r\n\r\nx\r\n"},
        {"lone dot without its line end ends", "A: b\n\nx\n.", true, "A: b\n\nx\n"},
        {"dot with text goes on", "A: b\n\n..x\n.y\n.\rz\n", true, "A: b\n\n..x\n.y\n.\rz\n"},
        {"-i reads past a lone dot", "A: b\n\nx\n.\nmore\n", false, "A: b\n\nx\n.\nmore\n"},
        {"bytes kept as they are", "A: \xe9" "b\n\nz\r\n", false, "A: \xe9" "b\n\nz\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Streamed streamed = Stream(c.input, c.dotEnds);
        EXPECT_EQ(streamed.input.fault, InputFault::None);
        EXPECT_EQ(streamed.written, c.message);
        // The reported size counts what was written, not what was supplied, so the ending dot and
        // everything after it are left out.
        EXPECT_EQ(streamed.input.size, static_cast<std::int64_t>(c.message.size()));
    }
}

TEST(SendmailInput, TheHeaderIsKeptAndTheBodyOnlyWritten)
{
    std::string body;
    // Each round adds 72 octets, so 2,778 rounds give 200,016, far more than the 64 KiB that the
    // fault test below allows for one piece. The body therefore has to arrive in several pieces.
    while (body.size() < 200000)
        body += std::string(70, 'b') + "\r\n";
    struct Case {
        const char* name;
        std::string input;
        std::string header;
    };
    // The kept header includes the empty line that ends it, in whichever line-end style the input
    // uses. Without an empty line the header runs to the end of the input.
    const Case cases[] = {
        {"LF", "To: a@x\nSubject: s\n\n" + body, "To: a@x\nSubject: s\n\n"},
        {"CR LF", "To: a@x\r\n\r\n" + body, "To: a@x\r\n\r\n"},
        {"bare CR", "To: a@x\r\r" + body, "To: a@x\r\r"},
        {"no body", "To: a@x\n", "To: a@x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Streamed streamed = Stream(c.input, true);
        EXPECT_EQ(streamed.input.fault, InputFault::None);
        EXPECT_EQ(streamed.input.header, c.header);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 200,000
        // octets.
        EXPECT_TRUE(streamed.written == c.input) << "the file holds what was read";
    }
}

TEST(SendmailInput, AFaultEndsTheReadingWhereItIsFound)
{
    // 3 MiB without a line end. A reader that looked for faults only after taking everything in
    // would break the 64 KiB bound checked below.
    const std::string big(3 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        std::string input;
        std::int64_t limit;
        InputFault fault;
        std::string said;
    };
    const Case cases[] = {
        {"NUL in the header", std::string("Subject: s\0x\n\nbody\n", 19), 0, InputFault::NulByte,
         "line 1 holds a NUL byte"},
        {"NUL in the body", std::string("Subject: s\n\nbo\0dy\n", 19), 0, InputFault::NulByte,
         "line 3 holds a NUL byte"},
        {"NUL first, then much more", std::string(1, '\0') + big, 0, InputFault::NulByte, "line 1 holds a NUL byte"},
        {"999 octets", "A: b\r\n\r\n" + std::string(999, 'y') + "\r\n", 0, InputFault::LineTooLong,
         "line 3 is longer than 998 octets"},
        {"a line that never ends", big, 0, InputFault::LineTooLong, "line 1 is longer than 998 octets"},
        {"over the limit", "A: b\n\n" + std::string(2000, '\n'), 1000, InputFault::TooLarge,
         "the message is larger than the \"Maximum Message Size\" of 1000 octets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Streamed streamed = Stream(c.input, false, c.limit);
        EXPECT_EQ(streamed.input.fault, c.fault);
        EXPECT_EQ(DescribeInputFault(streamed.input, c.limit), c.said);
        // Nothing past the piece that held the fault was read or written.
        EXPECT_LE(streamed.written.size(), 64u * 1024u);
    }
    std::string header;
    // Adds short fields until the header is just past kMaxHeaderOctets. Each line stays well below
    // 998 octets, so the header's size is the fault found and not a line's length.
    for (int i = 0; header.size() <= static_cast<std::size_t>(kMaxHeaderOctets); ++i)
        header += "X-Field-" + std::to_string(i) + ": " + std::string(60, 'v') + "\n";
    const Streamed streamed = Stream(header + "\nbody\n", false);
    EXPECT_EQ(streamed.input.fault, InputFault::HeaderTooLarge);
    EXPECT_EQ(DescribeInputFault(streamed.input, 0), "the header is larger than 1048576 octets");
}

TEST(SendmailInput, MessagesAtTheLimitOrWithoutOneAreTaken)
{
    // The header and empty line take 6 octets and the body 994, which makes exactly 1,000. The
    // single body line also stays within the 998 octets allowed.
    const std::string message = "A: b\n\n" + std::string(994, 'z');
    ASSERT_EQ(message.size(), 1000u);
    // A message exactly as large as the limit passes, so the limit is inclusive, and 0 turns the
    // check off.
    for (const std::int64_t limit : {std::int64_t{1000}, std::int64_t{0}}) {
        SCOPED_TRACE(limit);
        const Streamed streamed = Stream(message, true, limit);
        EXPECT_EQ(streamed.input.fault, InputFault::None);
        EXPECT_EQ(streamed.written, message);
    }
}

TEST(SendmailHeader, FieldsAreUnfoldedAndFaultsNamed)
{
    const MessageHeader header =
        ReadMessageHeader("To: a@x,\r\n  b@y\r\nSUBJECT: One\r\n two\r\ncc: c@z\r\n\r\nTo: body@not\r\n");
    EXPECT_EQ(header.error, "");
    // Unfolding removes only the line break. The two spaces that began the continuation line stay,
    // as does the space after the colon, and callers get the value untrimmed. The To line after
    // the empty line is body text and adds no second value.
    EXPECT_THAT(header.Values("to"), ElementsAre(" a@x,  b@y"));
    // Field names match in any letter case: the message has SUBJECT and the lookup asks for
    // Subject.
    EXPECT_THAT(header.Values("Subject"), ElementsAre(" One two"));
    EXPECT_THAT(header.Values("Cc"), ElementsAre(" c@z"));
    EXPECT_FALSE(header.Has("Bcc"));
    // The agent reads a bare CR as a line end, so -t must see this Bcc field.
    EXPECT_THAT(ReadMessageHeader("To: a@x\rBcc: h@y\n\n").Values("Bcc"), ElementsAre(" h@y"));

    struct Case {
        const char* name;
        std::string message;
        std::string error;
    };
    const Case cases[] = {
        {"1,000-octet body line", "A: b\n\n" + std::string(1000, 'x') + "\n", "line 3 is longer than 998 octets"},
        {"998 octets and CR LF", "A: b\n\n" + std::string(998, 'x') + "\r\n", ""},
        {"no colon", "A: b\nnot a field\n\n", "line 2 of the header is not a header field"},
        {"continuation first", " x\n\n", "line 1 of the header is not a header field"},
        {"space in a name", "Bad Name: x\n\n", "line 1 of the header is not a header field"},
        {"bare cr ends a line", "A: b\rnot a field\n\n", "line 2 of the header is not a header field"},
        {"empty", "", "the message has no header fields"},
        {"body only", "\nbody\n", "the message has no header fields"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadMessageHeader(c.message).error, c.error);
    }
}

TEST(SendmailHeader, AddressListsGiveTheirAddressesInTheirEnvelopeForm)
{
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::string> addresses;
    };
    // Commas separate addresses only outside quotes, comments and encoded words, so "Bob, Jr."
    // stays one name. Groups give their members, and an empty group gives nothing without being an
    // error. A source route is dropped, leaving a@x from "<@relay.x:a@x>". Quotes around a local
    // part go when it is valid without them: "john.doe" loses them, but "john doe" keeps them
    // because of its space.
    const Case cases[] = {
        {"bare", " a@x", {"a@x"}},
        {"several", "a@x, b@y,c@z", {"a@x", "b@y", "c@z"}},
        {"names", "Ann <a@x>, \"Bob, Jr.\" <b@y>", {"a@x", "b@y"}},
        {"quoted angle in a name", "\"<fake@x>\" <real@y>", {"real@y"}},
        {"comments", "a@x (Ann, the boss), (note) b@y", {"a@x", "b@y"}},
        {"nested comment", "a@x (one (two, three) four)", {"a@x"}},
        {"group", "team: a@x, Bob <b@y>;, c@z", {"a@x", "b@y", "c@z"}},
        {"empty group", "undisclosed-recipients:;", {}},
        {"route", "<@relay.x:a@x>", {"a@x"}},
        {"empty elements", " , a@x,, ", {"a@x"}},
        {"quoted local part", "\"john doe\"@example.net", {"\"john doe\"@example.net"}},
        {"quoted comma", "\"jo,hn\"@example.net", {"\"jo,hn\"@example.net"}},
        {"quoted local part in brackets", "John <\"john doe\"@example.net>", {"\"john doe\"@example.net"}},
        {"quotes that need not be", "\"john.doe\"@example.net", {"john.doe@example.net"}},
        {"escaped quote kept", "\"a\\\"b\"@x", {"\"a\\\"b\"@x"}},
        {"encoded word with a comma", "=?utf-8?Q?a,b?= <x@example.net>", {"x@example.net"}},
        {"encoded words and a quoted name", "=?utf-8?B?w6k=?= \"c, d\" <x@y>, z@w", {"x@y", "z@w"}},
        {"address literal", "a@[192.0.2.1]", {"a@[192.0.2.1]"}},
        {"local mailbox", "root", {"root"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AddressList read = ReadAddressList(c.list);
        EXPECT_EQ(read.error, "");
        EXPECT_THAT(read.addresses, ElementsAreArray(c.addresses));
    }
}

TEST(SendmailHeader, AnElementWithoutAnAddressIsAnErrorNeverANullPath)
{
    struct Case {
        const char* name;
        std::string list;
        std::string error;
    };
    // "Bob <>" has to fail here, because an empty path taken as an address would be the null path.
    // The text quoted in an error is cut after 60 octets, so the long element shows its 60 first
    // letters n and "...".
    const Case cases[] = {
        {"name without address", "Just A Name", "\"Just A Name\" is no address"},
        {"encoded word alone", "=?utf-8?Q?a,b?=", "\"=?utf-8?Q?a,b?=\" is no address"},
        {"quoted name alone", "a@x, \"Bob\"", "\"\"Bob\"\" is no address"},
        {"empty brackets", "Bob <>", "\"Bob <>\" names no address"},
        {"parameters after the address", "a@x.test SIZE=1", "\"a@x.test SIZE=1\" is no address"},
        {"unclosed bracket", "Bob <b@y", "an angle bracket is not closed in \"Bob <b@y\""},
        {"unclosed quote", "\"john doe@example.net", "a quoted string is not closed in \"\"john doe@example.net\""},
        {"two brackets", "<a@x> <b@y>", "two angle brackets in \"<a@x> <b@y>\""},
        {"unclosed comment", "a@x (note", "a comment is not closed in \"a@x (note\""},
        {"long element shown cut", std::string(100, 'n') + " " + std::string(100, 'm'),
         "\"" + std::string(60, 'n') + "...\" is no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AddressList read = ReadAddressList(c.list);
        EXPECT_EQ(read.error, c.error);
        // A list counts as a whole: in the case a@x, "Bob" the valid first address is withheld
        // too, so a caller cannot send to only part of a faulty list.
        EXPECT_THAT(read.addresses, IsEmpty()) << "an error gives no address at all";
    }
}

TEST(SendmailHeader, RecipientsComeFromTheNewestResentBlockElseFromToCcAndBcc)
{
    struct Case {
        const char* name;
        std::string header;
        std::vector<std::string> values;
    };
    // Another field, here Received, ends a Resent block, so of two blocks only the upper one, the
    // newest, is used. When that block names no recipients, the older block is still passed over
    // and To, Cc and Bcc apply: the last case gives " a" and not " old".
    const Case cases[] = {
        {"no Resent fields", "To: a\nCc: b\nBcc: c\nSubject: s\n\n", {" a", " b", " c"}},
        {"one block", "Resent-From: f\nResent-To: n\nResent-Bcc: h\nTo: a\n\n", {" n", " h"}},
        {"two blocks, the newest first", "Resent-To: new\nResent-Cc: cc\nReceived: r\nResent-To: old\nTo: a\n\n",
         {" new", " cc"}},
        {"any letter case", "RESENT-TO: n\nresent-cc: c\nTo: a\n\n", {" n", " c"}},
        {"a newest block without recipients", "Resent-From: f\nReceived: r\nResent-To: old\nTo: a\n\n", {" a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageHeader header = ReadMessageHeader(c.header);
        // The header must parse before its recipients are compared, or a parse error would look
        // like a wrong choice of fields.
        ASSERT_EQ(header.error, "");
        EXPECT_THAT(RecipientFieldValues(header), ElementsAreArray(c.values));
    }
}

// A stand-in for `mailhost flush`: it notes its start (with the number of
// requests made so far) and end in a journal, notes an overlap when two run
// at once, and holds each flush until the test creates "release".
class QueueRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = scratch_.Path() / "queue";
        std::filesystem::create_directories(folder_);
        script_ = scratch_.Path() / "fake-flush";
        // The folder arrives as $1. mkdir either creates "running" or fails in one step, so a
        // second flush at the same time cannot miss the first and writes "overlap". od prints
        // runner.requests as an unsigned 8-byte number, the request count seen at the start. The
        // wait for "release" ends after 3,000 sleeps of 0.01 s, so a failed test does not leave
        // the script running forever.
        std::ofstream(script_) << "#!/bin/sh\n"
                                  "mkdir \"$1/running\" 2>/dev/null || echo overlap >> \"$1/journal\"\n"
                                  "echo start $(od -An -tu8 \"$1/runner.requests\" | tr -d ' ') >> \"$1/journal\"\n"
                                  "i=0\n"
                                  "while [ ! -e \"$1/release\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                  "echo end >> \"$1/journal\"\n"
                                  "rmdir \"$1/running\"\n";
        // The temporary stream was destroyed at the end of the statement above, so the script is
        // fully written and closed before anything runs it. Running it by path needs the execute
        // bit.
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        command_.program = script_.string();
        // The script takes this one argument as $1 and finds the journal, the counter and the
        // release file through it.
        command_.flush = {folder_.string()};
        command_.output = (folder_ / "runner.out").string();
    }

    // A journal that does not exist yet reads as an empty list, so tests can start polling before
    // the first flush has written anything.
    std::vector<std::string> Journal() const
    {
        std::ifstream in(folder_ / "journal");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Checks the condition every 10 ms for up to 30 seconds. It is tried before the clock, so one
    // that already holds returns at once.
    template <typename Condition>
    static bool WaitFor(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    bool WaitForJournalSize(std::size_t lines) const
    {
        return WaitFor([&] { return Journal().size() >= lines; });
    }

    // The runner is detached; it is done once its lock is free again.
    bool WaitForRunnerEnd() const
    {
        // Both parts are needed. The lock is also free before the runner has started, and an "end"
        // may belong to a flush that another one will follow while the runner keeps the lock.
        return WaitFor([&] {
            const std::vector<std::string> journal = Journal();
            return !journal.empty() && journal.back() == "end" && RunnerIdle();
        });
    }

    bool RunnerIdle() const
    {
        // flock(1) fails at once when the lock is held.
        const std::string probe = "flock -n " + (folder_ / "runner.lock").string() + " true";
        // An exit status of 0 means that the probe got the lock, which it gives back when "true"
        // ends. flock creates a missing lock file, so a folder that has had no runner counts as
        // idle.
        return std::system(probe.c_str()) == 0;
    }

    // The file stays, so a flush that starts later finds it and does not wait; one call is enough
    // for the whole test.
    void Release() const { std::ofstream(folder_ / "release") << ""; }

    // Reports the error text on a refusal and also returns the result, so that a test can stop
    // with ASSERT_TRUE.
    bool Request() const
    {
        std::string error;
        const bool accepted = RequestQueueRun(folder_.string(), command_, error);
        EXPECT_TRUE(accepted) << error;
        return accepted;
    }

    mailagent::test::TemporaryDirectory scratch_{"mailagent-runner"};
    std::filesystem::path folder_;
    std::filesystem::path script_;
    RunnerCommand command_;
};

TEST_F(QueueRunnerTest, TheCallerReturnsWhileItsFlushRunsDetached)
{
    ASSERT_TRUE(Request());
    // "start 1" in the journal proves that the flush is running, and it is held until Release, so
    // the lock check that follows does not race with its end.
    ASSERT_TRUE(WaitForJournalSize(1));
    EXPECT_FALSE(RunnerIdle()) << "the flush holds the queue while the caller has returned";
    Release();
    ASSERT_TRUE(WaitForRunnerEnd());
    EXPECT_THAT(Journal(), ElementsAre("start 1", "end"));
}

TEST_F(QueueRunnerTest, ARequestDuringAFlushGetsAFlushOfItsOwn)
{
    // The first flush has read the count 1 before the second request arrives, so it cannot answer
    // for that request. The runner must flush once more and then sees 2.
    ASSERT_TRUE(Request());
    ASSERT_TRUE(WaitForJournalSize(1));
    ASSERT_TRUE(Request());  // only counted: the runner holds the lock
    Release();
    ASSERT_TRUE(WaitForRunnerEnd());
    EXPECT_THAT(Journal(), ElementsAre("start 1", "end", "start 2", "end"));
}

TEST_F(QueueRunnerTest, ConcurrentCallersShareOneRunnerAndTheLastRequestIsFlushed)
{
    constexpr int kCallers = 20;
    // Starts real processes, because the runner's lock has to work between separate callers.
    // ASSERT_GE leaves only this lambda when fork fails, not the test.
    const auto spawnCallers = [&](int count, std::vector<pid_t>& callers) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                std::string error;
                // _Exit ends the child without running destructors or exit handlers, so the child
                // does not carry on as a second copy of the test program. The exit status passes
                // the result to the parent.
                std::_Exit(RequestQueueRun(folder_.string(), command_, error) ? 0 : 1);
            }
            callers.push_back(pid);
        }
    };
    std::vector<pid_t> callers;
    spawnCallers(kCallers / 2, callers);
    // The second ten callers start only once the first flush has noted its count. That count is
    // therefore at most 10, and a second flush is certain to be needed.
    ASSERT_TRUE(WaitForJournalSize(1));
    spawnCallers(kCallers / 2, callers);  // while the first flush is held
    // All callers must have returned before Release. Otherwise a late request could come after the
    // second flush began, and a third flush would follow.
    for (const pid_t pid : callers) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Release();
    ASSERT_TRUE(WaitForRunnerEnd());
    const std::vector<std::string> journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "overlap"), 0) << "two flushes ran at once";
    // Exactly two flushes: one held and one for everything asked meanwhile. The first count is not
    // checked, since it depends on how many of the first ten callers got in before the flush
    // started.
    ASSERT_EQ(journal.size(), 4u) << ::testing::PrintToString(journal);
    EXPECT_EQ(journal[2], "start " + std::to_string(kCallers)) << "the last flush saw every request";
}

TEST_F(QueueRunnerTest, SendmailsShareTheDeliveryLockSoThatNoneOfTheirAgentsDelivers)
{
    const std::string lock = (folder_ / "queue.db.lock").string();
    // flock(1) -x -n: what an agent's attempt to deliver would get.
    const auto deliveryFree = [&] { return std::system(("flock -x -n '" + lock + "' true").c_str()) == 0; };
    {
        // Two holds succeed side by side while an exclusive attempt fails, which is how shared and
        // exclusive locks work together. Both live only in this block, so the check after it sees
        // the lock released.
        const DeliveryHold first(folder_.string());
        const DeliveryHold second(folder_.string());
        EXPECT_TRUE(first.Held());
        EXPECT_TRUE(second.Held()) << "two sendmails at once";
        EXPECT_FALSE(deliveryFree()) << "an agent started now would deliver here";
    }
    EXPECT_TRUE(deliveryFree());
    // Masked to the permission bits, the lock file must be readable and writable by its owner
    // alone, that is 0600.
    EXPECT_EQ(std::filesystem::status(lock).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // While a process delivers, there is nothing to hold.
    const pid_t deliverer = ::fork();
    ASSERT_GE(deliverer, 0);
    // The child becomes flock(1) holding the exclusive lock. It has no -n, so it waits if a probe
    // holds the lock at that moment. With -o the sleep does not inherit the lock, so killing flock
    // frees it at once although sleep may live on.
    if (deliverer == 0) {
        ::execlp("flock", "flock", "-x", "-o", lock.c_str(), "sleep", "5", static_cast<char*>(nullptr));
        // Reached only when flock could not be started.
        std::_Exit(127);
    }
    // The child needs a moment to take the lock; a hold tried earlier could succeed and fail the
    // check below.
    ASSERT_TRUE(WaitFor([&] { return !deliveryFree(); }));
    EXPECT_FALSE(DeliveryHold(folder_.string()).Held());
    ::kill(deliverer, SIGKILL);
    ::waitpid(deliverer, nullptr, 0);
}

TEST(QueueFolderTest, FollowsXdgStateHomeElseHome)
{
    struct Case {
        const char* state;  // null: unset
        const char* home;
        std::string folder;
    };
    // A relative XDG_STATE_HOME is passed over as if it were unset, and with neither variable
    // usable the folder is an empty string.
    const Case cases[] = {
        {"/s", "/h", "/s/mailagent"},
        {nullptr, "/h", "/h/.local/state/mailagent"},
        {"relative", "/h", "/h/.local/state/mailagent"},
        {nullptr, "", ""},
    };
    // Copied into strings, because the setenv calls below may invalidate the pointers that getenv
    // returned.
    const std::string savedState = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(QueueFolder(), c.folder);
    }
    // The environment belongs to the whole process, so the saved values go back for the tests that
    // run afterwards. An empty saved XDG_STATE_HOME is restored as unset.
    savedState.empty() ? ::unsetenv("XDG_STATE_HOME") : ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
