// Endpoint as a value of either family: read from literals and socket
// addresses, formatted for people, compared, and asked whether it is this
// machine. IPv6 values are read and shown even while only IPv4 is connected to.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Endpoint.h"

namespace mailagent {

// This stands in mailagent itself and not in the unnamed namespace below, because
// argument-dependent lookup for an Endpoint does not search there and googletest would fall back
// to a byte dump. An endpoint without an address needs its own words, since its ToString is empty.
void PrintTo(const Endpoint& endpoint, std::ostream* out)
{
    *out << (endpoint.Length() == 0 ? "(no address)" : endpoint.ToString());
}

namespace {

// One literal and what each accessor must give for it. The address differs from the literal where
// the input is not in its shortest form, as with 0:0:0:0:0:0:0:1, which is shown as ::1.
struct LiteralCase {
    const char* literal;
    int family;
    const char* address;  // as shown again
    const char* text;     // with port 25
    bool loopback;
};

void PrintTo(const LiteralCase& c, std::ostream* out) { *out << c.literal; }

class EndpointOfLiteral : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(EndpointOfLiteral, ReadsShowsAndKnowsLoopback)
{
    const LiteralCase& c = GetParam();
    const std::optional<Endpoint> endpoint = Endpoint::FromLiteral(c.literal, 25);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->Family(), c.family);
    EXPECT_EQ(endpoint->Port(), 25);
    EXPECT_EQ(endpoint->Address(), c.address);
    EXPECT_EQ(endpoint->ToString(), c.text);
    EXPECT_EQ(endpoint->IsLoopback(), c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Literals, EndpointOfLiteral,
    ::testing::Values(LiteralCase{"127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1:25", true},
                      LiteralCase{"127.255.255.254", AF_INET, "127.255.255.254", "127.255.255.254:25", true},
                      LiteralCase{"126.255.255.255", AF_INET, "126.255.255.255", "126.255.255.255:25", false},
                      LiteralCase{"128.0.0.1", AF_INET, "128.0.0.1", "128.0.0.1:25", false},
                      LiteralCase{"0.0.0.0", AF_INET, "0.0.0.0", "0.0.0.0:25", false},
                      LiteralCase{"192.0.2.7", AF_INET, "192.0.2.7", "192.0.2.7:25", false},
                      LiteralCase{"::1", AF_INET6, "::1", "[::1]:25", true},
                      LiteralCase{"0:0:0:0:0:0:0:1", AF_INET6, "::1", "[::1]:25", true},
                      LiteralCase{"::", AF_INET6, "::", "[::]:25", false},
                      LiteralCase{"::2", AF_INET6, "::2", "[::2]:25", false},
                      // A mapped 127.x is an IPv6 address here, not this machine's loopback.
                      LiteralCase{"::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:25", false},
                      LiteralCase{"2001:DB8::A", AF_INET6, "2001:db8::a", "[2001:db8::a]:25", false},
                      LiteralCase{"fe80::1", AF_INET6, "fe80::1", "[fe80::1]:25", false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Endpoint, OnlyNumericAddressesAreLiterals)
{
    const std::vector<std::string> texts = {
        "", "localhost", "mx.example.com", "127.0.0.1:25", "[::1]", "127.0.0.256", "1.2.3", " 127.0.0.1",
        "127.0.0.1 ", "fe80::1%", "fe80::1%nosuch0", "127.0.0.1%lo", std::string("127.0.0.1\0.9", 12), "::g"};
    for (const std::string& text : texts) {
        EXPECT_FALSE(Endpoint::FromLiteral(text, 25).has_value()) << text;
    }
}

// A link-local address is of no use without its interface (RFC 4007 11).
TEST(Endpoint, AnIpv6LiteralMayNameItsInterface)
{
    const std::optional<Endpoint> byName = Endpoint::FromLiteral("fe80::1%lo", 53);
    ASSERT_TRUE(byName.has_value());
    EXPECT_EQ(byName->Family(), AF_INET6);
    // The interface is kept in the endpoint but not shown by Address, so two endpoints can print
    // the same address and still differ.
    EXPECT_EQ(byName->Address(), "fe80::1");
    const std::optional<Endpoint> byNumber = Endpoint::FromLiteral("fe80::1%1", 53);
    ASSERT_TRUE(byNumber.has_value());
    // The name and the number of one interface must lead to the same scope. This relies on lo
    // having index 1, as it does on Linux.
    EXPECT_EQ(*byName, *byNumber) << "lo is interface 1";
    // The scope takes part in the comparison; without it, the same link-local address on two links
    // would count as one.
    EXPECT_NE(*byName, *Endpoint::FromLiteral("fe80::1", 53)) << "another scope";
}

// Holds the input and the expected bracketed form; IPv6 gets a tag in front, IPv4 does not.
struct SmtpLiteralCase {
    std::string address;
    std::string literal;
};

// RFC 5321 4.1.3, as EHLO says an address when the host has no name.
TEST(Endpoint, AddressLiteralsAsSmtpWritesThem)
{
    for (const SmtpLiteralCase& c :
         {SmtpLiteralCase{"192.0.2.1", "[192.0.2.1]"}, SmtpLiteralCase{"127.0.0.1", "[127.0.0.1]"},
          SmtpLiteralCase{"2001:db8::25", "[IPv6:2001:db8::25]"}, SmtpLiteralCase{"::1", "[IPv6:::1]"},
          SmtpLiteralCase{"2001:DB8:0:0:0:0:0:1", "[IPv6:2001:db8::1]"}}) {
        // The tag is followed by the shortened lower-case address, so ::1 gives three colons in a
        // row, [IPv6:::1], and that is correct.
        EXPECT_EQ(Endpoint::FromLiteral(c.address, 25)->AddressLiteral(), c.literal) << c.address;
    }
    // Without an address the result is empty, not a pair of empty brackets, so a caller can tell
    // that there is nothing to say.
    EXPECT_EQ(Endpoint().AddressLiteral(), "");
}

TEST(Endpoint, EqualityIsFamilyAddressAndPort)
{
    const Endpoint a = *Endpoint::FromLiteral("127.0.0.1", 25);
    EXPECT_EQ(a, *Endpoint::FromLiteral("127.0.0.1", 25));
    EXPECT_NE(a, *Endpoint::FromLiteral("127.0.0.1", 26));
    EXPECT_NE(a, *Endpoint::FromLiteral("127.0.0.2", 25));
    // The mapped form carries the same four bytes but is an IPv6 address, so the family alone
    // makes the two unequal.
    EXPECT_NE(a, *Endpoint::FromLiteral("::ffff:127.0.0.1", 25)) << "another family";
    EXPECT_NE(a, Endpoint());
    const Endpoint b = *Endpoint::FromLiteral("2001:db8::1", 587);
    // The comparison is on the address and not on its spelling: upper case and a written-out zero
    // group make no difference.
    EXPECT_EQ(b, *Endpoint::FromLiteral("2001:DB8:0::1", 587));
    EXPECT_NE(b, *Endpoint::FromLiteral("2001:db8::2", 587));
    EXPECT_NE(b, b.WithPort(25));
    EXPECT_EQ(Endpoint(), Endpoint());
}

TEST(Endpoint, WithPortChangesThePortAlone)
{
    for (const char* literal : {"192.0.2.1", "2001:db8::1"}) {
        const Endpoint endpoint = *Endpoint::FromLiteral(literal, 25);
        // 65535 is the highest port, so a value cut or read as signed on the way would show here.
        const Endpoint moved = endpoint.WithPort(65535);
        EXPECT_EQ(moved.Port(), 65535);
        EXPECT_EQ(moved.Address(), endpoint.Address());
        EXPECT_EQ(moved.Family(), endpoint.Family());
        // Going back to port 25 must give an equal endpoint, which also covers parts that the
        // accessors above do not show.
        EXPECT_EQ(moved.WithPort(25), endpoint);
    }
}

TEST(Endpoint, ReadsWholeSocketAddressesOfEitherFamilyOnly)
{
    const Endpoint v4 = *Endpoint::FromLiteral("192.0.2.1", 25);
    const Endpoint v6 = *Endpoint::FromLiteral("2001:db8::1", 25);
    for (const Endpoint& endpoint : {v4, v6}) {
        // An endpoint's own socket address and length must read back as the same endpoint, for
        // both families.
        EXPECT_EQ(Endpoint::FromSocketAddress(endpoint.SocketAddress(), endpoint.Length()), endpoint);
        // One byte short is refused, so a truncated address is not filled up with whatever follows
        // it.
        EXPECT_FALSE(Endpoint::FromSocketAddress(endpoint.SocketAddress(), endpoint.Length() - 1).has_value());
    }
    EXPECT_FALSE(Endpoint::FromSocketAddress(nullptr, 0).has_value());
    sockaddr_storage unix{};
    // The length passed below is that of a whole sockaddr_storage, enough for either family, so
    // the family must be the reason for the refusal.
    unix.ss_family = AF_UNIX;
    EXPECT_FALSE(Endpoint::FromSocketAddress(reinterpret_cast<const sockaddr*>(&unix), sizeof unix).has_value());
}

TEST(Endpoint, NoAddressShowsNothingAndIsNotLoopback)
{
    // The default value is a usable "no address": each accessor answers with an empty or zero
    // value instead of failing.
    const Endpoint none;
    EXPECT_EQ(none.Family(), AF_UNSPEC);
    EXPECT_EQ(none.Port(), 0);
    EXPECT_EQ(none.Address(), "");
    EXPECT_EQ(none.ToString(), "");
    EXPECT_FALSE(none.IsLoopback());
    // A zero length is what PrintTo above uses to recognise an endpoint without an address.
    EXPECT_EQ(none.Length(), 0u);
}

}  // namespace
}  // namespace mailagent
