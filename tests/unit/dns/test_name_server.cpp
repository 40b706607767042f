#include "NameServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

namespace mailagent {
namespace {

class ResolvConfFile {
public:
    explicit ResolvConfFile(const std::string& content)
    {
        char pattern[] = "/tmp/mailagent-resolv-XXXXXX";
        const int fd = mkstemp(pattern);
        EXPECT_NE(fd, -1);
        close(fd);
        // mkstemp has replaced the X characters in place, so the array now holds the real file
        // name.
        path_ = pattern;
        // The stream is a temporary and closes at the end of this statement, so the text is in the
        // file before the constructor returns.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~ResolvConfFile() { unlink(path_.c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

struct ResolvCase {
    const char* name;
    std::string content;
    std::string expected;
    friend void PrintTo(const ResolvCase& c, std::ostream* os) { *os << c.name; }
};

class SystemNameServerOf : public ::testing::TestWithParam<ResolvCase> {};

TEST_P(SystemNameServerOf, ResolvConf)
{
    const ResolvConfFile file(GetParam().content);
    EXPECT_EQ(SystemNameServer(file.Path()), GetParam().expected);
}

// An unusable line is passed over and does not end the search, as after fe80::1%nosuch0; loopback
// is the answer only when no line is left. The LinkLocalOnLoopback row needs a test machine with
// an interface named lo.
INSTANTIATE_TEST_SUITE_P(
    Files, SystemNameServerOf,
    ::testing::Values(
        ResolvCase{"SingleLine", "nameserver 10.0.0.53\n", "10.0.0.53"},
        ResolvCase{"FirstOfSeveral", "nameserver 192.0.2.1\nnameserver 192.0.2.2\n", "192.0.2.1"},
        ResolvCase{"AfterOtherKeywords", "search example.com\noptions ndots:1\nnameserver 192.0.2.7\n", "192.0.2.7"},
        ResolvCase{"Ipv6FirstIsTaken", "nameserver ::1\nnameserver 192.0.2.9\n", "::1"},
        ResolvCase{"OnlyIpv6", "nameserver 2001:db8::53\n", "2001:db8::53"},
        // A link-local server names its interface; one this machine lacks cannot be asked.
        ResolvCase{"LinkLocalOnLoopback", "nameserver fe80::1%lo\n", "fe80::1%lo"},
        ResolvCase{"LinkLocalOfNoInterfaceSkipped", "nameserver fe80::1%nosuch0\nnameserver 192.0.2.9\n",
                   "192.0.2.9"},
        ResolvCase{"EmptyZoneSkipped", "nameserver fe80::1%\nnameserver 2001:db8::54\n", "2001:db8::54"},
        ResolvCase{"CommentsSkipped", "# nameserver 192.0.2.1\n;nameserver 192.0.2.2\n#nameserver 192.0.2.3\n", "127.0.0.1"},
        ResolvCase{"TabsAndTrailingText", "\t nameserver\t192.0.2.4  # office\n", "192.0.2.4"},
        ResolvCase{"CarriageReturnLine", "nameserver 192.0.2.5\r\n", "192.0.2.5"},
        ResolvCase{"KeywordWithoutAddress", "nameserver\nnameserver 192.0.2.6\n", "192.0.2.6"},
        ResolvCase{"NotAnAddress", "nameserver dns.example\n", "127.0.0.1"},
        ResolvCase{"KeywordPrefixOnly", "nameservers 192.0.2.8\n", "127.0.0.1"},
        ResolvCase{"NoFinalNewline", "nameserver 192.0.2.10", "192.0.2.10"},
        ResolvCase{"Empty", "", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemNameServer, MissingFileGivesLoopback)
{
    EXPECT_EQ(SystemNameServer("/nonexistent/mailagent/resolv.conf"), "127.0.0.1");
}

}  // namespace
}  // namespace mailagent
