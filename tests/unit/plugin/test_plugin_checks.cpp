// The judgements host and agent share: an envelope address as RFC 5321
// allows it, a message text judged piece by piece, and which kits a plug-in
// serves from the entries it exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EnvelopeAddress.h"
#include "MessageScan.h"
#include "mailagent.h"

namespace mailagent {
namespace {

// An empty string from EnvelopeAddressFault means the address is accepted. A refusal is compared
// with its full wording, so a reworded message breaks the row that expects it.
TEST(EnvelopeAddress, WhatAnSmtpPathTakesAndWhatItRefusesWithTheReason)
{
    struct Case {
        const char* name;
        std::string address;
        std::string fault;
    };
    // The octet rows sit on both sides of a limit: 64+1+63+1+63+1+61 makes 254 and passes, one
    // more octet in the last label makes 255 and fails. Some rows also fix which fault is named
    // first: the 256-octet domain makes 258 octets in all, yet the domain is blamed and not the
    // total. Quotes excuse a space or a comma but not an angle bracket. The international literal
    // is split because the c of "cher" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"plain", "ann@example.org", ""},
        {"local mailbox", "root", ""},
        {"quoted local part", "\"john doe\"@example.net", ""},
        {"quoted comma", "\"jo,hn\"@example.net", ""},
        {"escaped quote", "\"a\\\"b\"@x.test", ""},
        {"address literal", "a@[192.0.2.1]", ""},
        {"international", "j\xc3\xb6rg@b\xc3\xbc" "cher.de", ""},
        {"64-octet local part", std::string(64, 'l') + "@x.test", ""},
        {"254 octets", std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
                           std::string(61, 'd'), ""},
        {"empty", "", "it is empty"},
        {"parameter after a space", "a@x.test SIZE=1", "it holds a space outside quotes"},
        {"NOTIFY and ORCPT", "a@x.test NOTIFY=NEVER ORCPT=rfc822;boss@x.test", "it holds a space outside quotes"},
        {"closing bracket", "a@x.test>", "it holds an angle bracket"},
        {"bracket in quotes", "\"a>b\"@x.test", "it holds an angle bracket"},
        {"line break", "a@x.test\r\nRCPT TO:<b@y>", "it holds a control character"},
        {"65-octet local part", std::string(65, 'l') + "@x.test", "its local part is longer than 64 octets"},
        {"100,000-octet local part", std::string(100000, 'l') + "@x.test",
         "its local part is longer than 64 octets"},
        {"256-octet domain", "a@" + std::string(256, 'd'), "its domain is longer than 255 octets"},
        {"255 octets", std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
                           std::string(62, 'd'), "it is longer than the 254 octets an SMTP path holds"},
        {"unquoted comma", "jo,hn@example.net", "its local part is neither a dot-atom nor a quoted string"},
        {"double dot", "a..b@x.test", "its local part is neither a dot-atom nor a quoted string"},
        {"no local part", "@x.test", "its local part is neither a dot-atom nor a quoted string"},
        {"no domain after @", "a@", "its domain is no host name or address literal"},
        {"semicolon in the domain", "a@x;y", "its domain is no host name or address literal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EnvelopeAddressFault(c.address), c.fault);
    }
}

TEST(MessageScan, FaultsAndTheHeaderEndAreFoundAcrossPieces)
{
    struct Case {
        const char* name;
        std::string text;
        ScanFault fault;
        // Counted from 1: the line reached when the text is over, or the line of the fault. The
        // four breaks of the LF row therefore give 5.
        std::uint64_t line;
        // Offset just past the first empty line, or -1 without one. In the LF row two header lines
        // of 5 bytes each and the empty line's single byte give 11.
        std::int64_t headerEnd;
    };
    // A line may hold 998 octets, not counting its break; 999 are a fault even before a break
    // arrives. The NUL row passes its length, 8, because a string built from the bare literal
    // would end before the NUL.
    const Case cases[] = {
        {"LF", "A: b\nC: d\n\nbody\n", ScanFault::None, 5, 11},
        {"CR LF", "A: b\r\n\r\nbody\r\n", ScanFault::None, 4, 8},
        {"bare CR", "A: b\r\rbody", ScanFault::None, 3, 6},
        {"header alone", "A: b\n", ScanFault::None, 2, -1},
        {"empty line at the very end", "A: b\r\n\r", ScanFault::None, 3, 7},
        {"998 octets", "A: b\n\n" + std::string(998, 'x') + "\r\n", ScanFault::None, 4, 6},
        {"999 octets", "A: b\n\n" + std::string(999, 'x'), ScanFault::LineTooLong, 3, 6},
        {"NUL", std::string("A: b\n\nx\0", 8), ScanFault::NulByte, 3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte at a time: no state may be lost between pieces.
        MessageScanner scanner;
        for (const char byte : c.text)
            if (!scanner.Feed(std::string_view(&byte, 1)))
                break;
        scanner.Finish();
        EXPECT_EQ(scanner.Fault(), c.fault);
        EXPECT_EQ(scanner.Line(), c.line);
        // With a std::string on one side the characters are compared; two char pointers would
        // compare addresses.
        if (c.name != std::string("header alone"))
            EXPECT_EQ(scanner.HeaderEnd(), c.headerEnd);
        else
            EXPECT_EQ(scanner.HeaderEnd(), -1) << "no empty line, no end of the header";
    }
}

// Plug-ins of kit 4 and before export the version entry alone.
std::int32_t AnswerFour() { return 4; }
std::int32_t AnswerFive() { return 5; }
// Both bounds are part of the range, so 4 and 6 are served themselves.
void RangeFourToSix(std::int32_t* oldest, std::int32_t* newest)
{
    *oldest = 4;
    *newest = 6;
}

TEST(ServedInterfaces, TheRangeEntryFirstAndTheVersionEntryAloneMeansExactlyThatVersion)
{
    struct Case {
        const char* name;
        // Null in either entry stands for a symbol the plug-in does not export.
        void* range;
        void* version;
        InterfaceRange served;
        std::vector<std::int32_t> serves, refuses;
    };
    const auto entry = [](auto function) { return reinterpret_cast<void*>(function); };
    // In the first row the version entry answers 4 while the range says 4 to 6, and 5 and 6 must
    // be served: the range wins. In the last row 0 lies within the bounds 0 to 0, yet Serves(0)
    // must be false, so a plug-in without entries serves nothing.
    const Case cases[] = {
        {"range and version", entry(&RangeFourToSix), entry(&AnswerFour), {4, 6}, {4, 5, 6}, {3, 7}},
        {"range alone", entry(&RangeFourToSix), nullptr, {4, 6}, {4, 6}, {0, 3, 7}},
        {"a plug-in of kit 4", nullptr, entry(&AnswerFour), {4, 4}, {4}, {3, 5}},
        {"a plug-in of kit 5 without a range", nullptr, entry(&AnswerFive), {5, 5}, {5}, {4, 6}},
        {"neither", nullptr, nullptr, {0, 0}, {}, {0, 1, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of dlsym: a symbol name goes in, an address or null comes out, so no
        // library has to be built for each case.
        const InterfaceRange served = ServedInterfaces([&](const char* name) -> void* {
            if (std::string(name) == kInterfaceRangeSymbol)
                return c.range;
            return std::string(name) == kInterfaceVersionSymbol ? c.version : nullptr;
        });
        EXPECT_EQ(served.oldest, c.served.oldest);
        EXPECT_EQ(served.newest, c.served.newest);
        for (const std::int32_t version : c.serves)
            EXPECT_TRUE(served.Serves(version)) << version;
        for (const std::int32_t version : c.refuses)
            EXPECT_FALSE(served.Serves(version)) << version;
    }
}

}  // namespace
}  // namespace mailagent
