#include "KeptSession.h"

#include <utility>

#include "DataStream.h"
#include "Secrets.h"
#include "SmtpReply.h"
#include "Judge.h"
#include "SmtpChannel.h"

namespace mailagent {

namespace {

constexpr std::string_view kQuitCommand = "QUIT\r\n";
// Short next to the reply limit: a server that keeps its answer to QUIT
// must not hold up the thread's next message.
constexpr std::chrono::seconds kQuitReplyWait{2};

}  // namespace

SessionPeer::~SessionPeer()
{
    WipeSecret(password);
}

bool SessionPeer::operator==(const SessionPeer& other) const
{
    return endpoint == other.endpoint && serverName == other.serverName &&
           userName == other.userName && password == other.password;
}

// cancel_ must stay declared before connection_, which is constructed from it.
KeptSession::KeptSession(std::stop_token cancel) : cancel_(std::move(cancel)), connection_(cancel_)
{
}

KeptSession::~KeptSession()
{
    Close();
}

void KeptSession::Close()
{
    if (held_) {
        FlushHeld();
    }
    // Checked after the flush because FlushHeld may itself have dropped the connection.
    if (connection_.IsOpen() && !cancel_.Requested()) {
        if (trace_ != nullptr) {
            TraceLines(*trace_, TraceLine::Sent, Stage::Quit, kQuitCommand);
        }
        Reply reply;
        std::string cause;
        if (connection_.SendAll(kQuitCommand, DeadlineAfter(kQuitReplyWait)) &&
            ReadReply(connection_, DeadlineAfter(kQuitReplyWait), reply, cause) && trace_ != nullptr) {
            TraceLines(*trace_, TraceLine::Received, Stage::Quit, reply.text);
        }
    }
    Drop();
}

void KeptSession::Drop()
{
    if (held_) {
        SettleHeld(nullptr, {LocalCause::SendBroke, "the connection was closed"});
    }
    connection_.Close();
    peer_ = {};
    offers_ = {};
    transactions_ = 0;
}

bool KeptSession::Serves(const SessionPeer& peer) const
{
    return connection_.IsOpen() && peer_ == peer;
}

void KeptSession::Opened(SessionPeer peer, Capabilities offers)
{
    peer_ = std::move(peer);
    offers_ = std::move(offers);
    transactions_ = 0;
}

void KeptSession::HoldEnd(DeliveryOutcome outcome, std::vector<std::size_t> offered)
{
    // Replaces whatever was held, so an earlier message must be settled before this call.
    held_ = Held{std::move(outcome), std::move(offered)};
    ++holdCount_;
}

void KeptSession::SettleHeld(const Reply* reply, LocalFailure broken)
{
    if (!held_) {
        return;
    }
    DeliveryOutcome outcome = std::move(held_->outcome);
    SettleEndOfData(outcome, held_->offered, reply, std::move(broken));
    held_.reset();
    settled_ = std::move(outcome);
}

void KeptSession::FlushHeld()
{
    if (!held_) {
        return;
    }
    SmtpChannel channel(connection_, trace_);
    Reply reply;
    if (!channel.SendCommand(Stage::Message, kEndOfDataLine)) {
        SettleHeld(nullptr, {LocalCause::SendBroke, channel.Cause()});
        Drop();
    } else if (!channel.ReadReply(Stage::Message, reply) || channel.OutOfStep()) {
        // A second reply waiting makes it unknown which one is the message's.
        SettleHeld(nullptr, {LocalCause::ReceiveBroke, channel.Cause()});
        Drop();
    } else {
        SettleHeld(&reply, {});
        // The server closes the channel after a 421 (RFC 5321 3.8).
        if (reply.code == kClosingChannel) {
            Drop();
        }
    }
}

bool KeptSession::TakeSettled(DeliveryOutcome& outcome, std::string& response)
{
    if (!settled_) {
        return false;
    }
    outcome = std::move(*settled_);
    settled_.reset();
    response = ResponseText(outcome);
    return true;
}

// With a limit of 100, calls 1 to 99 return true and the 100th returns false.
bool KeptSession::CountTransaction()
{
    ++transactions_;
    return transactions_ < kMessagesPerConnection;
}

}  // namespace mailagent
