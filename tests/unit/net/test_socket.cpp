// The socket layer against the scripted loopback server.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "Socket.h"
#include "LoopbackEndpoint.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

using test::CloseAt;
using test::Greet;
using test::OnLine;
using test::ScriptedSmtpServer;

using test::LoopbackEndpoint;

// Asks the kernel for the family instead of trusting what was requested. On failure it gives -1,
// which is no address family, so the comparison in the test fails too.
int DomainOf(SocketHandle socket)
{
    int domain = 0;
    socklen_t length = sizeof domain;
    return ::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 ? domain : -1;
}

TEST(SocketLayer, CreatesASocketOfTheFamilyAsked)
{
    for (const int family : {AF_INET, AF_INET6}) {
        SocketHandle socket = kInvalidSocket;
        // A machine without IPv6 is accepted, but only with the errno that says so. The loop then
        // goes on with no socket to close.
        if (!CreateSocket(socket, family, SOCK_STREAM, 0)) {
            EXPECT_EQ(errno, EAFNOSUPPORT) << family;  // a kernel built without IPv6
            continue;
        }
        EXPECT_EQ(DomainOf(socket), family);
        CloseSocket(socket);
        // CloseSocket resets the caller's handle, so a second use fails cleanly instead of
        // reaching a descriptor that was handed out anew.
        EXPECT_EQ(socket, kInvalidSocket);
    }
}

TEST(SocketLayer, RefusesAFamilyItCannotMake)
{
    for (const int family : {AF_UNSPEC, 12345}) {
        // Starts as 0, a valid descriptor number, so the check below shows that a failed
        // CreateSocket overwrites the handle.
        SocketHandle socket = 0;
        EXPECT_FALSE(CreateSocket(socket, family, SOCK_STREAM, 0)) << family;
        EXPECT_EQ(socket, kInvalidSocket) << family;
    }
}

// Sends one datagram from a bound socket and reads it with its sender.
TEST(SocketLayer, ReceivingADatagramNamesItsSender)
{
    SocketHandle sender = kInvalidSocket;
    SocketHandle receiver = kInvalidSocket;
    ASSERT_TRUE(CreateSocket(sender, AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(CreateSocket(receiver, AF_INET, SOCK_DGRAM, 0));
    // Port 0 lets the kernel choose, so sender and receiver can both bind with it and still get
    // ports of their own.
    const Endpoint any = LoopbackEndpoint(0);
    ASSERT_EQ(::bind(sender, any.SocketAddress(), any.Length()), 0);
    ASSERT_EQ(::bind(receiver, any.SocketAddress(), any.Length()), 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(sender, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const Endpoint senderEndpoint = Endpoint::FromSocketAddress(reinterpret_cast<sockaddr*>(&bound), length).value();
    // The first getsockname overwrote the length with the size of an IPv4 address; it must again
    // give the full size of the buffer before the second call.
    length = sizeof bound;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const Endpoint receiverEndpoint =
        Endpoint::FromSocketAddress(reinterpret_cast<sockaddr*>(&bound), length).value();

    // On a datagram socket connecting exchanges no packets: it sets the peer, which is what lets
    // SendBytes work without an address.
    ASSERT_TRUE(ConnectSocket(sender, receiverEndpoint));
    ssize_t count = 0;
    ASSERT_TRUE(SendBytes(count, sender, "ping", 4, 0));
    std::array<char, 16> buffer{};
    Endpoint from;
    ASSERT_TRUE(ReceiveBytesFrom(count, receiver, buffer.data(), buffer.size(), 0, from));
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(count)), "ping");
    // The sender was bound before sending, so its address was known in advance and can be compared
    // with the one received.
    EXPECT_EQ(from, senderEndpoint);
    EXPECT_NE(senderEndpoint.Port(), 0);
    CloseSocket(sender);
    CloseSocket(receiver);
}

TEST(SocketLayer, ExchangesBytesAndSeesTheCloseAsZeroBytes)
{
    // The server greets, waits for a line from the client and then closes, so the test has to send
    // QUIT before it can see the end of the connection.
    ScriptedSmtpServer server({{Greet("220 hi\r\n"), CloseAt(test::ServerStep::Wait::Lines)}});
    SocketHandle socket = kInvalidSocket;
    ASSERT_TRUE(CreateSocket(socket, AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(ConnectSocket(socket, LoopbackEndpoint(server.Port())));

    std::array<char, 64> buffer{};
    // Neither a length nor the -1 of an error, so a call that left the count unwritten would be
    // noticed.
    ssize_t count = -2;
    ASSERT_TRUE(ReceiveBytes(count, socket, buffer.data(), buffer.size(), 0));
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(count)), "220 hi\r\n");

    ASSERT_TRUE(SendBytes(count, socket, "QUIT\r\n", 6, 0));
    EXPECT_EQ(count, 6);
    // The peer's close is a success with zero bytes, not a failure; a caller that checks just the
    // return value would loop on a closed connection.
    ASSERT_TRUE(ReceiveBytes(count, socket, buffer.data(), buffer.size(), 0));
    EXPECT_EQ(count, 0);
    CloseSocket(socket);
    // The server runs beside the test, so what it received is compared after its connection has
    // ended.
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, std::chrono::seconds(5)));
    EXPECT_EQ(server.Received(), "QUIT\r\n");
}

TEST(SocketLayer, SendingToAPeerThatHungUpFailsWithoutSignal)
{
    ScriptedSmtpServer server({{CloseAt()}});
    SocketHandle socket = kInvalidSocket;
    ASSERT_TRUE(CreateSocket(socket, AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(ConnectSocket(socket, LoopbackEndpoint(server.Port())));
    // Waits until the server has hung up, so that the sends below meet a closed peer.
    ASSERT_TRUE(server.WaitForConnectionsEnded(1, std::chrono::seconds(5)));

    // The first send draws a reset, a later one must fail with EPIPE, not SIGPIPE.
    const std::vector<char> bytes(4096, 'x');
    // The send that fails is not known in advance: the first ones may still be taken by the
    // kernel, until the reset has arrived.
    bool failed = false;
    for (int attempt = 0; attempt < 50 && !failed; ++attempt) {
        ssize_t count = 0;
        failed = !SendBytes(count, socket, bytes.data(), bytes.size(), 0);
        if (failed) {
            EXPECT_EQ(count, -1);
        } else {
            // Gives the reset time to arrive. With 50 attempts the loop gives up after about half
            // a second of waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(failed);
    CloseSocket(socket);
}

TEST(SocketLayer, OperationsOnAnInvalidHandleFailWithMinusOne)
{
    std::array<char, 8> buffer{};
    ssize_t count = 0;
    EXPECT_FALSE(SendBytes(count, kInvalidSocket, "x", 1, 0));
    EXPECT_EQ(count, -1);
    // Set back to 0, or the -1 of the failed send would still be there and the next check would
    // prove nothing.
    count = 0;
    EXPECT_FALSE(ReceiveBytes(count, kInvalidSocket, buffer.data(), buffer.size(), 0));
    EXPECT_EQ(count, -1);
    EXPECT_FALSE(ConnectSocket(kInvalidSocket, LoopbackEndpoint(1)));
}

TEST(SocketLayer, ConnectToAClosedPortFails)
{
    // The test needs this port to be still without a listener when the connect is made; nothing
    // holds it in the meantime.
    const std::uint16_t port = test::FreeLoopbackPort();
    SocketHandle socket = kInvalidSocket;
    ASSERT_TRUE(CreateSocket(socket, AF_INET, SOCK_STREAM, 0));
    EXPECT_FALSE(ConnectSocket(socket, LoopbackEndpoint(port)));
    CloseSocket(socket);
}

}  // namespace
}  // namespace mailagent
