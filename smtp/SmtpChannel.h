// The channel: the only reader and writer of one open connection's SMTP
// lines, each within its stage's time limit, every line traced masked.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "DeliveryOutcome.h"
#include "DialogueTrace.h"
#include "MessageSource.h"
#include "SmtpReply.h"
#include "SmtpStage.h"
#include "TcpConnection.h"
#include "TlsSession.h"

namespace mailagent {

// The time limit in force for `stage`.
std::chrono::milliseconds TimeLimit(Stage stage);

// Commands and replies on one open connection, each within its stage's limit.
// A false result leaves the reason in Cause().
class SmtpChannel {
public:
    // Every line sent and received goes to `trace`, when given, masked.
    explicit SmtpChannel(TcpConnection& connection, DialogueTrace* trace = nullptr)
        : connection_(connection), trace_(trace)
    {
    }

    // Writes all of `bytes`; refuses, as a break, while the server has sent
    // something nobody asked for, which would pass for this command's reply.
    bool SendCommand(Stage stage, std::string_view bytes);
    // Writes the message text from its first byte, framed for DATA
    // (DataStream.h), with the end-of-data line unless `withEnd` is false,
    // refusing the same way; the end-of-data limit restarts with every write
    // that moves data. A problem of the source stops it before the end-of-data
    // line, so that the server discards what it got once the connection is
    // closed: false, with the source's problem left in it.
    bool SendMessageText(MessageSource& text, bool withEnd);
    // True, with the cause set, when the server is out of step so.
    bool OutOfStep();
    // Reads one whole reply, its text cut to kReplyTextLimit bytes.
    bool ReadReply(Stage stage, Reply& reply);
    // The same with all of the reply's text kept.
    bool ReadWholeReply(Stage stage, Reply& reply);
    // Sends "QUIT\r\n" and, when `readReply`, reads and drops its reply.
    void Quit(bool readReply);
    // The TLS handshake within the handshake's limit; false with `reason` set.
    bool StartTls(const TlsPeerCheck& check, std::string& reason);
    bool IsEncrypted() const { return connection_.IsEncrypted(); }
    Endpoint LocalEndpoint() const { return connection_.LocalEndpoint(); }
    const std::string& Cause() const { return cause_; }

private:
    void Trace(TraceLine kind, Stage stage, std::string_view bytes);
    void TraceNote(const std::string& text);
    // Traces the reply, or why none came; returns `received`.
    bool TraceReply(bool received, Stage stage, const Reply& reply);
    bool Send(Stage stage, std::string_view bytes);
    bool MessageCutShort(const SourceProblem& problem, std::uint64_t sent);

    TcpConnection& connection_;
    DialogueTrace* trace_;
    std::string cause_;
};

// "/path/to/file is 12 bytes now, not 10", printable.
std::string ProblemText(const SourceProblem& problem);

// Sends `command` and notes its reply; false, with the break and its cause
// noted, when the send or the receive breaks.
bool Exchange(SmtpChannel& channel, Stage stage, std::string_view command,
              DeliveryOutcome& outcome);

}  // namespace mailagent
