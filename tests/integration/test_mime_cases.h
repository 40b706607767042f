// The messages that readers and filters judge: one table of cases, each
// composed by the mailer and delivered to a real aiosmtpd on loopback, so
// what is judged is what a server received.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mailagent::test {

struct MimeFile {
    std::string name;
    std::string content;
};

struct MimeMailbox {
    std::string name;  // as given: may be empty, padded or quoted
    std::string address;
};

struct MimeCase {
    std::string id{};  // letters, digits and dashes: a file name
    MimeMailbox from{};
    std::vector<MimeMailbox> to{};
    std::vector<MimeMailbox> cc{};
    std::string subject{};
    std::string body{};
    std::string html{};  // empty: none
    std::vector<MimeFile> files{};
    // The texts above are Latin-1 bytes, not UTF-8: a reader shows them
    // converted.
    bool latin1 = false;
};

const std::vector<MimeCase>& MimeCases();

// "Name <address>", or the bare address without a name.
std::string MailboxText(const MimeMailbox& mailbox);

// What a reader should show for `text` of `c`: UTF-8, Latin-1 converted.
std::string Shown(const MimeCase& c, const std::string& text);

// What a reader should show for a display name: without surrounding spaces
// and, when quoted, without the quotes.
std::string ShownName(const MimeCase& c, const std::string& name);

// Text with every CR LF, CR and LF as LF and without line ends at its end:
// how text parts are compared.
std::string LineEndsAsLf(const std::string& text);

struct ReceivedMessage {
    std::string id;
    std::string response;  // the mailer's response to the send
    std::string data;      // as the server received it, unstuffed, end-of-data line removed
};

// Composes every case with files under `dir`, sends each to one aiosmtpd
// started on loopback and returns what it received, in table order. A case
// that could not be sent has its error in `response`.
std::vector<ReceivedMessage> SendEveryCase(const std::string& dir);

}  // namespace mailagent::test
