#include "KeptSession.h"

#include <utility>

#include "SmtpReply.h"

namespace mailagent {

namespace {

constexpr std::string_view kQuitCommand = "QUIT\r\n";
// Short next to the reply limit: a server that keeps its answer to QUIT
// must not hold up the thread's next message.
constexpr std::chrono::seconds kQuitReplyWait{2};

}  // namespace

bool SessionPeer::operator==(const SessionPeer& other) const
{
    return endpoint.sin_addr.s_addr == other.endpoint.sin_addr.s_addr &&
           endpoint.sin_port == other.endpoint.sin_port && serverName == other.serverName &&
           userName == other.userName && password == other.password;
}

KeptSession::KeptSession(std::stop_token cancel) : cancel_(std::move(cancel)), connection_(cancel_)
{
}

KeptSession::~KeptSession()
{
    Close();
}

void KeptSession::Close()
{
    if (connection_.IsOpen() && !cancel_.Requested() &&
        connection_.SendAll(kQuitCommand, DeadlineAfter(kQuitReplyWait))) {
        Reply reply;
        std::string cause;
        ReadReply(connection_, DeadlineAfter(kQuitReplyWait), reply, cause);
    }
    Drop();
}

void KeptSession::Drop()
{
    connection_.Close();
    peer_ = {};
    pipelining_ = false;
    transactions_ = 0;
}

bool KeptSession::Serves(const SessionPeer& peer) const
{
    return connection_.IsOpen() && peer_ == peer;
}

void KeptSession::Opened(SessionPeer peer, bool pipelining)
{
    peer_ = std::move(peer);
    pipelining_ = pipelining;
    transactions_ = 0;
}

bool KeptSession::CountTransaction()
{
    ++transactions_;
    return transactions_ < kMessagesPerConnection;
}

}  // namespace mailagent
