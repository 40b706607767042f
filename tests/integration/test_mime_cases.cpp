/*
 * Builds a fixed table of awkward mail messages, sends each through the mailer to a local SMTP
 * server and returns what that server stored. SendEveryCase writes a case's attachments to disk,
 * fills a mailer from its fields, sends it and undoes the transport's dot-stuffing on the stored
 * data. The remaining helpers compute what a reader should display for a case, so that tests can
 * compare it with the received text. The table is built once and shared, and results come back in
 * its order.
 */
#include "test_mime_cases.h"

#include <filesystem>
#include <fstream>

#include "SmtpMailer.h"
#include "TestSupport.h"
#include "test_smtp_peers.h"

namespace mailagent::test {

namespace {

std::string Repeat(std::size_t count, const std::string& piece)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Enough of a PDF for content sniffers to agree with its name.
const std::string kPdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";

// Each case strains one part of composing. Some literals are split, as in "Pr\xc3\xbc" "fbericht",
// because a hex escape takes in all hex digits that follow: joined, the f would become part of the
// escape.
std::vector<MimeCase> BuildCases()
{
    const MimeMailbox ann{"", "ann@example.org"};
    const MimeMailbox bob{"", "bob@example.net"};
    std::vector<MimeCase> cases;

    // The body holds a line with a single dot, which would end the SMTP data early if it were not
    // stuffed.
    cases.push_back({.id = "ascii", .from = ann, .to = {bob}, .subject = "Quarterly figures",
                     .body = "Hello Bob,\n\nthe figures are attached.\n.\nAnn\n",
                     .files = {{"figures.pdf", kPdf}}});

    cases.push_back({.id = "utf8",
                     .from = {"J\xc3\xbcrgen M\xc3\xbcller", "juergen@example.org"},
                     .to = {{"Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m", "zoe@example.net"}},
                     .cc = {{"\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e", "wang@example.net"}},
                     .subject = "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen \xe2\x80\x94 \xe2\x9c\x93 erledigt",
                     .body = "Hallo Zo\xc3\xab,\n\nanbei der Pr\xc3\xbc" "fbericht f\xc3\xbcr M\xc3\xa4rz.\n"
                             "Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e\nJ\xc3\xbcrgen\n",
                     .files = {{"Pr\xc3\xbc" "fbericht M\xc3\xa4rz.pdf", kPdf}}});

    // Much of the same German text in single bytes, which are not valid UTF-8; the flag tells
    // Shown to convert them.
    cases.push_back({.id = "latin1",
                     .from = {"J\xfcrgen M\xfcller", "juergen@example.org"},
                     .to = {{"Zo\xeb", "zoe@example.net"}},
                     .subject = "Gr\xfc\xdf" "e aus M\xfcnchen",
                     .body = "Sch\xf6ne Gr\xfc\xdf" "e aus dem S\xfc" "den.\n",
                     .files = {{"Pr\xfc" "fbericht.pdf", kPdf}},
                     .latin1 = true});

    // Joins "word0 word1 word2" and so on until at least 2,000 characters are there, then cuts to
    // exactly 2,000, perhaps within a word.
    std::string spaced;
    for (int i = 0; spaced.size() < 2000; ++i) {
        spaced += (i == 0 ? "" : " ") + std::string("word") + std::to_string(i);
    }
    spaced.resize(2000);
    cases.push_back({.id = "long-subject-spaces", .from = ann, .to = {bob}, .subject = spaced,
                     .body = "A subject of 2,000 characters.\n"});
    cases.push_back({.id = "long-subject-unbroken", .from = ann, .to = {bob},
                     .subject = Repeat(200, "0123456789"), .body = "A subject with no space to fold at.\n"});

    // The first line has 100 times 19, so 1,900 characters with spaces; the second has 2,000
    // without any. Both exceed the 998 that a mail line may hold.
    cases.push_back({.id = "long-body-line", .from = ann, .to = {bob}, .subject = "One long line",
                     .body = Repeat(100, "0123456789 abcdefgh") + "\n" + Repeat(200, "0123456789") + "\nend\n"});

    // Body lines shaped like multipart delimiters and a part header must arrive as plain text and
    // not split the message.
    cases.push_back({.id = "quotes-boundary", .from = ann, .to = {bob}, .subject = "Re: our last message",
                     .body = "> --bounds=_NextP_0056wi_0_8_ty789432_tp\n> Content-type: text/plain\n>\n"
                             "--bounds=_NextP_0056wi_0_8_ty789432_tp\n"
                             "--inner_jfd_0078hj_0_8_part_tp--\nthe quoted text ends here\n",
                     .files = {{"notes.txt", "plain notes\n"}}});

    // If a bare CR is not taken as a line end, all 2,721 bytes before the first LF form a single
    // line. The dot stands alone only between CRs.
    cases.push_back({.id = "bare-cr", .from = ann, .to = {bob}, .subject = "Bare CRs",
                     .body = "before\r.\rafter\r" + Repeat(3, std::string(900, 'A') + "\r") + "end\n"});

    // Names, subject and file names hold characters with a meaning in header syntax: parentheses,
    // a comma, quotes, a backslash and an encoded-word look-alike. File names must not contain a
    // slash, as SendEveryCase creates files under them.
    cases.push_back({.id = "forged-structure",
                     .from = {"Me), evil@attacker.test (x", "me@example.org"},
                     .to = {{"\"Doe, John\"", "john@example.net"}, {"O'Brien \\ \"Bob\"", "ob@example.net"}},
                     .subject = "=?utf-8?q?not_an_encoded_word?= and \"quotes\"",
                     .body = "The names and the file name must stay what they are.\n",
                     .files = {{"report.pdf\"; filename=\"invoice.txt", "not an invoice\n"},
                               {"my \"quoted\" file.txt", "quoted\n"}}});

    // The only case with an HTML body, next to a plain body and two attachments of different
    // kinds.
    cases.push_back({.id = "html-attachments",
                     .from = {"Ann Example", "ann@example.org"},
                     .to = {{"Bob Example", "bob@example.net"}},
                     .subject = "Newsletter \xe2\x80\x93 December",
                     .body = "Plain version: caf\xc3\xa9 au lait.\n",
                     .html = "<html><head><title>December</title></head><body><p>Caf\xc3\xa9 au lait</p>"
                             "<p>" + Repeat(40, "lorem ipsum ") + "</p></body></html>\n",
                     .files = {{"photo.JPG", std::string("\xff\xd8\xff\xe0", 4) + std::string(500, '\x11')},
                               {"table.csv", "a,b\n1,2\n"}}});
    return cases;
}

// The temporary stream closes at the end of the statement, so the file is complete before the
// mailer reads it.
void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Drops one leading dot from each line, so "..\r\n" becomes ".\r\n". Only CR LF starts a new line
// here: a dot after a bare CR stays. A last line without CR LF runs to the end of the data.
std::string Unstuffed(const std::string& data)
{
    std::string text;
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t end = data.find("\r\n", start);
        const std::size_t next = end == std::string::npos ? data.size() : end + 2;
        text += data.substr(start + (data[start] == '.' ? 1 : 0), next - start - (data[start] == '.' ? 1 : 0));
        start = next;
    }
    return text;
}

}  // namespace

const std::vector<MimeCase>& MimeCases()
{
    static const std::vector<MimeCase> cases = BuildCases();
    return cases;
}

// The name goes in unchanged, without quoting or escaping, so the mailer gets it just as the table
// has it.
std::string MailboxText(const MimeMailbox& mailbox)
{
    return mailbox.name.empty() ? mailbox.address : mailbox.name + " <" + mailbox.address + ">";
}

std::string Shown(const MimeCase& c, const std::string& text)
{
    if (!c.latin1) {
        return text;
    }
    std::string utf8;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            utf8.push_back(ch);
        } else {
            // Each byte from 0x80 up becomes two: 0xfc gives 0xc0 | 3 = 0xc3 and 0x80 | 0x3c =
            // 0xbc.
            utf8.push_back(static_cast<char>(0xc0 | byte >> 6));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
        }
    }
    return utf8;
}

std::string ShownName(const MimeCase& c, const std::string& name)
{
    std::string shown = name;
    // Removes one pair of quotes, and only when both ends have one: a name that merely ends in a
    // quoted word stays whole. The size test keeps a lone quote from counting as both ends.
    if (shown.size() >= 2 && shown.front() == '"' && shown.back() == '"') {
        shown = shown.substr(1, shown.size() - 2);
    }
    return Shown(c, shown);
}

std::string LineEndsAsLf(const std::string& text)
{
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lf.push_back('\n');
            // Skips the LF of a CR LF pair, so "a\r\nb\rc\n\n" ends up as "a\nb\nc".
            i += i + 1 < text.size() && text[i + 1] == '\n' ? 1 : 0;
        } else {
            lf.push_back(text[i]);
        }
    }
    while (!lf.empty() && lf.back() == '\n') {
        lf.pop_back();
    }
    return lf;
}

std::vector<ReceivedMessage> SendEveryCase(const std::string& dir)
{
    std::vector<ReceivedMessage> received;
    const std::string mail = dir + "/mail";
    std::filesystem::create_directories(mail);
    AiosmtpdPeer peer(mail, {});
    int sent = 0;
    for (const MimeCase& c : MimeCases()) {
        // The response starts as the peer's start-up error; when there is one, every case is
        // returned with it and nothing is sent.
        ReceivedMessage message{c.id, peer.Error(), {}};
        if (!peer.Error().empty()) {
            received.push_back(message);
            continue;
        }
        // The first recipient goes in through the constructor, so a case needs at least one; the
        // loop below therefore starts at 1.
        SmtpMailer mailer(MailboxText(c.to.front()), MailboxText(c.from), c.subject, c.body, "127.0.0.1",
                          peer.Port(), false);
        for (std::size_t i = 1; i < c.to.size(); ++i) {
            mailer.AddRecipient(MailboxText(c.to[i]), kTo);
        }
        for (const MimeMailbox& cc : c.cc) {
            mailer.AddRecipient(MailboxText(cc), kCc);
        }
        if (!c.html.empty()) {
            mailer.SetHtmlBody(c.html);
        }
        // A directory for each case keeps equal file names apart.
        const std::filesystem::path files = std::filesystem::path(dir) / ("files-" + c.id);
        std::filesystem::create_directories(files);
        for (const MimeFile& file : c.files) {
            WriteFile(files / file.name, file.content);
            if (!mailer.AddAttachment((files / file.name).string())) {
                // The message is still sent, but this error stays as the response in place of the
                // server's.
                message.response = "could not attach " + file.name;
            }
        }
        mailer.Send();
        if (message.response.empty()) {
            message.response = mailer.GetResponse();
        }
        // Asks the mailer and not message.response: a message accepted without its attachment is
        // stored too, and must be counted for the numbers passed to Data to stay in step.
        if (mailer.GetResponse().rfind("250", 0) == 0) {
            std::string data = peer.Data(++sent);
            // The end-of-data line has to go before unstuffing, which would turn its dot into an
            // empty line.
            constexpr std::string_view kEndOfDataLine = ".\r\n";
            if (data.ends_with(kEndOfDataLine)) {
                data.resize(data.size() - kEndOfDataLine.size());
            }
            message.data = Unstuffed(data);
        }
        received.push_back(message);
    }
    return received;
}

}  // namespace mailagent::test
