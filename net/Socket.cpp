#include "Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace mailagent {

std::optional<in_addr> ResolveIPv4(const std::string& host, std::string* reason)
{
    const auto fail = [reason](const char* why) {
        if (reason != nullptr) {
            *reason = why;
        }
        return std::nullopt;
    };
    in_addr address{};
    if (host.empty()) {
        return fail("no name");
    }
    if (host.find('\0') != std::string::npos) {
        return fail("a NUL byte in the name");
    }
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        return fail(error != 0 ? gai_strerror(error) : "no address");
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

bool CreateSocket(SocketHandle& socket, int /*family*/, int type, int protocol)
{
    // Close-on-exec so that a host that spawns programs leaks no connection to them.
    socket = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    return socket != kInvalidSocket;
}

bool ConnectSocket(SocketHandle socket, const ServerEndpoint& endpoint)
{
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != -1;
}

bool SendBytes(ssize_t& count, SocketHandle socket, const void* bytes, std::size_t length, int flags)
{
    // A peer that hangs up must never raise SIGPIPE in the host's process.
    count = ::send(socket, bytes, length, flags | MSG_NOSIGNAL);
    return count != -1;
}

bool ReceiveBytes(ssize_t& count, SocketHandle socket, void* buffer, std::size_t capacity, int flags)
{
    count = ::recv(socket, buffer, capacity, flags);
    return count != -1;
}

int CloseSocket(SocketHandle& socket)
{
    const int result = ::close(socket);
    socket = kInvalidSocket;
    return result;
}

NetworkStartup::NetworkStartup()
{
    Start();
}

bool NetworkStartup::Start()
{
    // POSIX sockets need no library start-up; the flag only records that it ran.
    started_ = true;
    return started_;
}

namespace {

std::once_flag startupOnce;
const NetworkStartup* startupInstance = nullptr;

}  // namespace

void EnsureNetworkStartup()
{
    std::call_once(startupOnce, [] {
        static const NetworkStartup instance;
        startupInstance = &instance;
    });
}

const NetworkStartup* GetNetworkStartup()
{
    return startupInstance;
}

}  // namespace mailagent
