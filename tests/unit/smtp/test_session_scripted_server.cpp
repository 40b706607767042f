// The scripted server itself: what other tests rely on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "ScriptedSmtpServer.h"

namespace mailagent::test {
namespace {

using namespace std::chrono_literals;

// Checks the scripted server with plain sockets and no mailer, so that a failure here points at
// the server and not at the code other tests run against it. Each test gives the server its
// scripts, connects to its port, exchanges bytes through the small helpers and closes its end
// before it reads the record. ConnectTo returns -1 when the connection fails, and otherwise a
// socket that the caller must close.
int ConnectTo(std::uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    // A server that never answers makes a read return after five seconds instead of hanging the
    // test.
    const timeval limit{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

// An empty result stands for three things alike: the peer closed, the read failed or the time
// limit passed. Each test knows from its script which one to expect.
std::string ReadOnce(int socket)
{
    std::array<char, 4096> buffer{};
    const ssize_t count = ::recv(socket, buffer.data(), buffer.size(), 0);
    return count > 0 ? std::string(buffer.data(), static_cast<std::size_t>(count)) : std::string();
}

// Returns void because ASSERT macros need that; a failure leaves only this helper, not the calling
// test.
void SendText(int socket, const std::string& text)
{
    ASSERT_EQ(::send(socket, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

TEST(ScriptedSmtpServer, PlaysItsStepsAndRecordsEveryByte)
{
    ScriptedSmtpServer server({{Greet("220 hi\r\n"), OnLine("354 go\r\n"), OnData("250 ok\r\n")}});
    const int socket = ConnectTo(server.Port());
    ASSERT_GE(socket, 0);
    EXPECT_EQ(ReadOnce(socket), "220 hi\r\n");
    SendText(socket, "DATA\r\n");
    EXPECT_EQ(ReadOnce(socket), "354 go\r\n");
    SendText(socket, "Subject: x\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(ReadOnce(socket), "250 ok\r\n");
    ::close(socket);
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(server.Received(0), "DATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n");
}

TEST(ScriptedSmtpServer, SendsEachPacketSeparately)
{
    ScriptedSmtpServer server({{InPackets(Greet(""), {"220-a\r\n", "220 b\r\n"})}});
    const int socket = ConnectTo(server.Port());
    ASSERT_GE(socket, 0);
    // The first read asks for up to 4096 bytes and must still get only the first packet, so the
    // server has to keep the two apart in time.
    EXPECT_EQ(ReadOnce(socket), "220-a\r\n");
    EXPECT_EQ(ReadOnce(socket), "220 b\r\n");
    ::close(socket);
}

TEST(ScriptedSmtpServer, ClosesAtItsStepAndReplaysTheLastScript)
{
    ScriptedSmtpServer server({{Greet("220 first\r\n"), CloseAt(ServerStep::Wait::Lines)},
                               {Greet("220 again\r\n"), CloseAt()}});
    // Three connections against two scripts: the third gets the last script again.
    for (const char* greeting : {"220 first\r\n", "220 again\r\n", "220 again\r\n"}) {
        const int socket = ConnectTo(server.Port());
        ASSERT_GE(socket, 0);
        EXPECT_EQ(ReadOnce(socket), greeting);
        SendText(socket, "EHLO x\r\n");
        // Here empty means closed, by a script that waited for the line or by one that did not.
        EXPECT_EQ(ReadOnce(socket), "");
        ::close(socket);
    }
    ASSERT_TRUE(server.WaitForConnectionsEnded(3, 5s));
    EXPECT_EQ(server.ConnectionsAccepted(), 3u);
    EXPECT_EQ(server.Received(0), "EHLO x\r\n");
}

TEST(ScriptedSmtpServer, StallsUntilTheClientLeaves)
{
    ScriptedSmtpServer server({{StallAt()}});
    const int socket = ConnectTo(server.Port());
    ASSERT_GE(socket, 0);
    // 200 * 1000 microseconds, or 0.2 seconds. It replaces the five seconds, because this read is
    // meant to run out.
    const timeval shortLimit{0, 200 * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &shortLimit, sizeof shortLimit);
    EXPECT_EQ(ReadOnce(socket), "");
    SendText(socket, "EHLO x\r\n");
    ::close(socket);
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, 5s));
    EXPECT_EQ(server.Received(0), "EHLO x\r\n");
}

TEST(ScriptedSmtpServer, StopsWhileAClientIsConnected)
{
    // The server is destroyed when the lambda returns, with the client still connected and its
    // script stalled. Its destructor has to end that wait, or the test would hang here.
    const int socket = [] {
        ScriptedSmtpServer server({{StallAt()}});
        return ConnectTo(server.Port());
    }();
    ASSERT_GE(socket, 0);
    EXPECT_EQ(ReadOnce(socket), "");
    ::close(socket);
}

}  // namespace
}  // namespace mailagent::test
