// Delivery by MX against a real name server. Each test process enters network
// and mount namespaces of its own (as root, or as the root of a new user
// namespace): dnsmasq gets port 53 on a loopback address nobody else uses, the
// resolver configuration points at it so that the exchanges' names are
// resolved by it too, and no packet can leave the machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Endpoint.h"

namespace mailagent::mxtest {

inline constexpr const char* kNameServer = "127.0.0.77";
// dnsmasq answers on IPv6 too.
inline constexpr const char* kIpv6NameServer = "::1";
// Put on lo in the private network, beside ::1; nowhere else.
inline constexpr const char* kTestIpv6Addresses[] = {"fd00::25", "fd00::26"};
inline constexpr std::uint16_t kSmtpPort = 2525;

// Empty on success, else why the private network could not be made. Needs a
// single-threaded process (a new user namespace demands it).
std::string EnterPrivateNetwork();

// dnsmasq serving the test zone on kNameServer:53, stopped when this goes.
class Dnsmasq {
public:
    Dnsmasq();
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    // Empty once dnsmasq answers; else why it does not.
    const std::string& Error() const { return error_; }

private:
    int pid_ = -1;
    std::string error_;
};

// The dotted addresses of `endpoints`, each checked to carry `port`.
std::vector<std::string> Addresses(const std::vector<Endpoint>& endpoints, std::uint16_t port = kSmtpPort);

// Enters the private network once per process and starts dnsmasq once per
// suite; a test is skipped (failed under CI) when either cannot be had.
class DnsmasqSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

private:
    static inline std::string networkError_;
    static inline Dnsmasq* server_ = nullptr;
};

}  // namespace mailagent::mxtest
