// The socket layer: thin operations over POSIX IPv4 sockets, each answering
// true or false and handing the raw result back through an out-argument, and
// the process-wide network start-up.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mailagent {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// One server to try: AF_INET, port and address in network byte order.
using ServerEndpoint = sockaddr_in;

// A dotted IPv4 address as it is (a reverse look-up could only fail), else
// the first IPv4 address the system's resolver gives for the name. Nullopt
// for an empty name, one holding a NUL (it would be cut short and resolve
// another name) and one that does not resolve; then `reason`, when given,
// says why for people.
std::optional<in_addr> ResolveIPv4(const std::string& host, std::string* reason = nullptr);

// Always AF_INET, whatever `family` says; true unless the handle is invalid.
bool CreateSocket(SocketHandle& socket, int family, int type, int protocol);
bool ConnectSocket(SocketHandle socket, const ServerEndpoint& endpoint);
// One send; never raises SIGPIPE. `count` is -1 on error.
bool SendBytes(ssize_t& count, SocketHandle socket, const void* bytes, std::size_t length, int flags);
// One receive; a count of 0 (peer closed) is a success.
bool ReceiveBytes(ssize_t& count, SocketHandle socket, void* buffer, std::size_t capacity, int flags);
int CloseSocket(SocketHandle& socket);

// Nothing needs starting on Linux; the object records that start-up ran.
class NetworkStartup {
public:
    NetworkStartup();
    bool Start();
    bool IsStarted() const { return started_; }

private:
    bool started_ = false;
};

// Creates the one NetworkStartup of the process on first call, also when
// several threads call at once.
void EnsureNetworkStartup();
// The instance, or null before the first EnsureNetworkStartup.
const NetworkStartup* GetNetworkStartup();

}  // namespace mailagent
