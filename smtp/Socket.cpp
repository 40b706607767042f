#include "Socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace mailagent {

bool CreateSocket(SocketHandle& socket, int /*family*/, int type, int protocol)
{
    // Close-on-exec so that a host that spawns programs leaks no connection to them.
    socket = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    return socket != kInvalidSocket;
}

bool ConnectSocket(SocketHandle socket, const ServerEndpoint& endpoint)
{
    // On a non-blocking socket, false with errno EINPROGRESS means the connect is still under way.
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
    // On a stream socket, true with a count of 0 means the peer has closed its side.
    return count != -1;
}

int CloseSocket(SocketHandle& socket)
{
    const int result = ::close(socket);
    // Reset even when close fails, so a second call cannot close a descriptor number since reused
    // elsewhere.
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
    // Null until EnsureNetworkStartup has run.
    return startupInstance;
}

}  // namespace mailagent
