#include "SmtpChannel.h"

#include <algorithm>

#include "DataStream.h"
#include "Judge.h"
#include "SessionLimits.h"

namespace mailagent {

namespace {

constexpr std::string_view kUnaskedReplyCause = "the server sent a reply no command asked for";

}  // namespace

std::chrono::milliseconds TimeLimit(Stage stage)
{
    const SessionLimits limits = CurrentSessionLimits();
    switch (DescribeStage(stage).limit) {
    case LimitKind::Connect:
        return limits.connect;
    case LimitKind::Greeting:
        return limits.greeting;
    case LimitKind::EndOfData:
        return limits.endOfData;
    case LimitKind::Reply:
        break;
    }
    return limits.reply;
}

void SmtpChannel::Trace(TraceLine kind, Stage stage, std::string_view bytes)
{
    if (trace_ != nullptr) {
        TraceLines(*trace_, kind, stage, bytes);
    }
}

void SmtpChannel::TraceNote(const std::string& text)
{
    if (trace_ != nullptr) {
        trace_->Line(TraceLine::Note, Printable(text));
    }
}

bool SmtpChannel::StartTls(const TlsPeerCheck& check, std::string& reason)
{
    if (connection_.StartTls(check, DeadlineAfter(TimeLimit(Stage::TlsHandshake)), reason)) {
        TraceNote("TLS " + connection_.TlsDescription() +
                  (check.verify ? ", certificate verified" : ", certificate not checked"));
        return true;
    }
    TraceNote("TLS handshake failed: " + reason);
    return false;
}

bool SmtpChannel::OutOfStep()
{
    if (!connection_.HasStrayInput()) {
        return false;
    }
    cause_ = std::string(kUnaskedReplyCause);
    TraceNote(cause_);
    return true;
}

bool SmtpChannel::SendCommand(Stage stage, std::string_view bytes)
{
    return !OutOfStep() && Send(stage, bytes);
}

bool SmtpChannel::Send(Stage stage, std::string_view bytes)
{
    Trace(TraceLine::Sent, stage, bytes);
    if (connection_.SendAll(bytes, DeadlineAfter(TimeLimit(stage)))) {
        return true;
    }
    cause_ = connection_.FailureReason();
    TraceNote("send failed: " + cause_);
    return false;
}

// Reading, encoding and sending take turns a chunk at a time; the socket's
// buffer lets the network run while the next chunk is made. A small text
// leaves with its end in one write.
bool SmtpChannel::SendMessageText(MessageSource& text, bool withEnd)
{
    if (OutOfStep()) {
        return false;
    }
    text.Restart();
    DotStuffer stuffer;
    // One byte more than a small text, so that its one read shows its end.
    Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(text.Size() + 1, kSourceChunkInputBytes)), '\0');
    Bytes framed;
    std::uint64_t sent = 0;
    bool ended = false;
    while (!ended) {
        const std::size_t count = text.Read(chunk.data(), chunk.size());
        if (text.Problem().fault != SourceFault::None) {
            return MessageCutShort(text.Problem(), sent);
        }
        const std::string_view piece(chunk.data(), count);
        ended = count < chunk.size();
        std::string_view out;
        if (ended) {
            framed.clear();
            stuffer.Add(piece, framed);
            stuffer.Finish(framed, withEnd);
            out = framed;
        } else {
            out = stuffer.Frame(piece, framed);
        }
        if (!out.empty() && !connection_.SendAllWhileMoving(out, TimeLimit(Stage::Message))) {
            cause_ = connection_.FailureReason();
            TraceNote("send failed after " + std::to_string(sent) + " bytes of the message: " + cause_);
            return false;
        }
        sent += out.size();
    }
    // The message is the user's, and long: only its size is shown.
    if (trace_ != nullptr) {
        trace_->Line(TraceLine::Sent, "[message: " + std::to_string(sent) + " bytes]");
    }
    return true;
}

std::string ProblemText(const SourceProblem& problem)
{
    return Printable(problem.path) + " " + problem.detail;
}

bool SmtpChannel::MessageCutShort(const SourceProblem& problem, std::uint64_t sent)
{
    cause_ = ProblemText(problem);
    TraceNote("message stopped after " + std::to_string(sent) + " bytes, without its end: " + cause_);
    return false;
}

bool SmtpChannel::ReadReply(Stage stage, Reply& reply)
{
    return TraceReply(
        mailagent::ReadReply(connection_, DeadlineAfter(TimeLimit(stage)), reply, cause_), stage,
        reply);
}

bool SmtpChannel::ReadWholeReply(Stage stage, Reply& reply)
{
    return TraceReply(mailagent::ReadReply(connection_, DeadlineAfter(TimeLimit(stage)), reply,
                                           cause_, kReplyLengthLimit),
                      stage, reply);
}

bool SmtpChannel::TraceReply(bool received, Stage stage, const Reply& reply)
{
    if (received) {
        Trace(TraceLine::Received, stage, reply.text);
    } else {
        TraceNote("no reply: " + cause_);
    }
    return received;
}

void SmtpChannel::Quit(bool readReply)
{
    Reply discarded;
    // Its reply settles nothing, so a server out of step still gets it.
    if (Send(Stage::Quit, "QUIT\r\n") && readReply) {
        ReadReply(Stage::Quit, discarded);
    }
}

bool Exchange(SmtpChannel& channel, Stage stage, std::string_view command,
              DeliveryOutcome& outcome)
{
    if (!channel.SendCommand(stage, command)) {
        NoteFailure(outcome, stage, LocalCause::SendBroke, channel.Cause());
        return false;
    }
    Reply reply;
    if (!channel.ReadReply(stage, reply)) {
        NoteFailure(outcome, stage, LocalCause::ReceiveBroke, channel.Cause());
        return false;
    }
    NoteReply(outcome, stage, reply);
    return true;
}

}  // namespace mailagent
