// The lookup form of a domain: ASCII as it is, U-labels as A-labels.
#include "DomainName.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace mailagent {
namespace {

struct FormCase {
    const char* name;
    std::string domain;
    // Empty when the domain has to be refused, as opposed to a form that equals the input.
    std::optional<std::string> form;
    // googletest finds this by argument-dependent lookup and prints the case's name in a failure,
    // rather than the bytes of the struct, some of which are not valid text.
    friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class LookupFormOf : public ::testing::TestWithParam<FormCase> {};

TEST_P(LookupFormOf, Domain)
{
    EXPECT_EQ(LookupForm(GetParam().domain), GetParam().form);
}

// The split literals end a hex escape before "cher", whose c would otherwise be read as another
// hex digit. The Nul case gives its length, 10, because a string built from the bare literal would
// stop at the NUL and lose the byte under test. Each name becomes part of a test name, so it must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Domains, LookupFormOf,
    ::testing::Values(
        FormCase{"AsciiUnchanged", "mx.example.org", "mx.example.org"},
        FormCase{"AsciiCaseKept", "MX.Example.ORG", "MX.Example.ORG"},
        FormCase{"ALabelsUnchanged", "xn--bcher-kva.example", "xn--bcher-kva.example"},
        FormCase{"Latin", "bücher.example", "xn--bcher-kva.example"},
        FormCase{"LatinCapitalMapped", "Bücher.example", "xn--bcher-kva.example"},
        FormCase{"Chinese", "例子.测试", "xn--fsqu00a.xn--0zwm56d"},
        // NFC: u and a combining diaeresis are the one letter ü.
        FormCase{"Decomposed", "bu\xcc\x88" "cher.example", "xn--bcher-kva.example"},
        FormCase{"BadUtf8", "b\xff" "cher.example", std::nullopt},
        FormCase{"DisallowedCodePoint", "a\xe2\x98\x83\xe2\x80\x8d.example", std::nullopt},
        FormCase{"Nul", std::string("b\xc3\xbc\0.example", 10), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mailagent
