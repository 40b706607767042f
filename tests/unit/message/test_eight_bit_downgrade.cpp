// A prebuilt message's 8-bit body made 7-bit for a server without
// 8BITMIME: each case is read back by Python's email parser, which must
// find no defect and the same text in every part.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "EightBitDowngrade.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

// "Grüße aus Köln" and a line that ends in a space.
const std::string kText = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\r\n.leading dot \r\nend\r\n";
const std::string kHeader = "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\n";

std::string Multipart(const std::string& parts)
{
    return kHeader + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                     "preamble\r\n--b1\r\n" + parts + "--b1--\r\nepilogue\r\n";
}

const std::string kTextPart = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                              kText + "\r\n";
const std::string kHtmlPart = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>K\xc3\xb6ln</p>\r\n\r\n";
const std::string kBinaryPart =
    "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xff\xfe\x01 data\r\n\r\n";

struct DowngradeCase {
    const char* name;
    std::string message;
};

void PrintTo(const DowngradeCase& c, std::ostream* os)
{
    *os << c.name;
}

// The parser's verdict, line by line, and its exit status.
std::pair<int, std::string> PythonReads(const std::string& original, const std::string& converted)
{
    test::TemporaryDirectory folder("eightbit");
    const std::string command = "/usr/bin/python3 " MAILAGENT_FIXTURES_DIR "/eightbit_check.py '" +
                                folder.Write("original.eml", original) + "' '" +
                                folder.Write("converted.eml", converted) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "no python"};
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
    return {::pclose(pipe), out};
}

class Downgrade : public ::testing::TestWithParam<DowngradeCase> {};

TEST_P(Downgrade, LeavesNoEightBitByteAndTheSameText)
{
    const std::string& message = GetParam().message;
    ASSERT_TRUE(FindEightBit(message).body);
    const std::optional<std::string> converted = DowngradeToSevenBit(message);
    ASSERT_TRUE(converted.has_value());
    EXPECT_FALSE(HasEightBitByte(*converted));
    const auto [status, verdict] = PythonReads(message, *converted);
    EXPECT_EQ(status, 0) << verdict << "\n" << *converted;
    EXPECT_EQ(verdict.find("ok"), 0U) << verdict;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Downgrade,
    ::testing::Values(
        DowngradeCase{"TopLevelText", kHeader + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                                "Content-Transfer-Encoding: 8bit\r\n\r\n" + kText},
        // No MIME at all: text/plain by default, and MIME-Version is added.
        DowngradeCase{"NoMimeHeader", kHeader + "\r\n" + kText},
        DowngradeCase{"MixedParts", Multipart(kTextPart + "--b1\r\n" + kHtmlPart + "--b1\r\n" + kBinaryPart)},
        DowngradeCase{"NestedAlternative",
                      Multipart("Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n" + kTextPart +
                                "--inner\r\n" + kHtmlPart + "--inner--\r\n\r\n")},
        DowngradeCase{"AttachedMessage",
                      Multipart("Content-Type: message/rfc822\r\n\r\n" + kHeader +
                                "Content-Type: text/plain; charset=utf-8\r\n\r\n" + kText + "\r\n")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DowngradeText, TextGoesQuotedPrintableWithItsEncodingRewritten)
{
    const std::string message = kHeader + "Content-Type: text/plain; charset=utf-8\r\n"
                                          "Content-Transfer-Encoding: 8bit\r\n\r\nK\xc3\xb6ln\r\n";
    EXPECT_EQ(DowngradeToSevenBit(message),
              kHeader + "Content-Type: text/plain; charset=utf-8\r\nMIME-Version: 1.0\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\nK=C3=B6ln\r\n");
}

TEST(DowngradeText, SevenBitPartsStayByteForByte)
{
    const std::string ascii = "Content-Type: text/plain\r\n\r\nplain\r\n\r\n";
    const std::string message = Multipart(ascii + "--b1\r\n" + kTextPart);
    const std::optional<std::string> converted = DowngradeToSevenBit(message);
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->substr(0, message.find(kTextPart)), message.substr(0, message.find(kTextPart)));
    EXPECT_EQ(DowngradeToSevenBit(kHeader + "\r\nascii only\r\n"), kHeader + "\r\nascii only\r\n");
}

TEST(DowngradeText, WhatCannotBeMadeSevenBitIsRefused)
{
    // A part header's UTF-8 needs SMTPUTF8; an encoded part with 8-bit bytes is broken.
    EXPECT_FALSE(DowngradeToSevenBit(Multipart("Content-Type: text/plain; name=\"K\xc3\xb6ln.txt\"\r\n\r\n"
                                               "K\xc3\xb6ln\r\n\r\n")));
    EXPECT_FALSE(DowngradeToSevenBit(kHeader + "Content-Transfer-Encoding: quoted-printable\r\n\r\nK\xc3\xb6ln\r\n"));
    EXPECT_FALSE(DowngradeToSevenBit("Subject: K\xc3\xb6ln\r\n\r\nK\xc3\xb6ln\r\n"));
    // A multipart without a boundary cannot be walked, and may not be encoded whole.
    EXPECT_FALSE(DowngradeToSevenBit(kHeader + "Content-Type: multipart/mixed\r\n\r\nK\xc3\xb6ln\r\n"));
}

TEST(DowngradeText, FindsWhereTheEightBitBytesAre)
{
    EXPECT_EQ(FindEightBit("Subject: K\xc3\xb6ln\r\n\r\nascii\r\n").header, true);
    EXPECT_EQ(FindEightBit("Subject: K\xc3\xb6ln\r\n\r\nascii\r\n").body, false);
    EXPECT_EQ(FindEightBit(kHeader + "\r\n" + kText).body, true);
    EXPECT_EQ(FindEightBit(kHeader + "\r\n" + kText).header, false);
}

}  // namespace
}  // namespace mailagent
